// Coprocessor records: readers, writers, clears and peak-FLOPS estimates.
// Descriptions, the summary text and the fake records are in coproc_desc.cpp.
#include "lib/coproc.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"

namespace {

// Bounded copy of src into dst (size bytes, size >= 1), always terminated.
void copy_text(char* dst, size_t size, const char* src) {
    // strnlen() looks at no more than size - 1 characters, which leaves room for the NUL: with
    // size 4, "abcdef" gives n = 3 and dst "abc".
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Leading integer of s, as atoi reads it (white space, sign, decimal digits,
// 0 when there are none), but saturated to the int range: atoi itself has no
// defined result for numbers that do not fit, and the texts come from outside.
int to_int(const char* s) {
    // strtoll() itself stops at the long long limits, so even a number of 30 digits arrives as a
    // large value that the two tests below clamp.
    long long v = strtoll(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// One "%d" conversion at p, as sscanf does it (white space, sign, decimal
// digits). Moves p past the number. False when there are no digits or the
// number does not fit an int, where sscanf would have no defined result.
bool scan_int(const char*& p, int& v) {
    char* end = nullptr;
    // strtoll() sets errno on overflow but does not reset it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    long long x = strtoll(p, &end, 10);
    // end equal to p means that no digit was found; p and v are then left as they were.
    if (end == p) return false;
    if (errno == ERANGE || x > INT_MAX || x < INT_MIN) return false;
    v = static_cast<int>(x);
    p = end;
    return true;
}

// Splits a "a b c" text into up to three ints: the first is the leading number
// of the whole text, the second that of the text after the first space, the
// third that of the text after the next space. Values the text does not
// supply keep their contents.
void split_three(const char* text, int* v) {
    // For "512 512 64" v becomes 512, 512, 64. A text of just "512" changes v[0] alone.
    v[0] = to_int(text);
    const char* p = strchr(text, ' ');
    if (!p) return;
    v[1] = to_int(p + 1);
    p = strchr(p + 1, ' ');
    if (!p) return;
    v[2] = to_int(p + 1);
}

// Children shared by the three GPU readers. Returns true when the current
// item was taken; rc receives the coproc_opencl reader's result (0 otherwise).
bool parse_gpu_common(XML_PARSER& xp, COPROC& c, int& rc) {
    // Cleared first because the callers pass an uninitialised variable and test it after every
    // item taken.
    rc = 0;
    // count is stored as read, with no upper limit; code that uses it to index the instance arrays
    // has to bound it, as COPROC_NVIDIA::write_xml() does.
    if (xp.parse_int("count", c.count)) return true;
    if (xp.parse_double("peak_flops", c.peak_flops)) return true;
    if (xp.parse_bool("have_opencl", c.have_opencl)) return true;
    if (xp.parse_double("available_ram", c.available_ram)) return true;
    if (xp.parse_double("req_secs", c.req_secs)) return true;
    if (xp.parse_double("req_instances", c.req_instances)) return true;
    if (xp.parse_double("estimated_delay", c.estimated_delay)) return true;
    // The nested element is read whole, up to its own closing tag, whether or not have_opencl was
    // seen. Its children, such as name, therefore do not reach the family's own tag tests.
    if (xp.match_tag("coproc_opencl")) {
        rc = c.opencl_prop.parse(xp);
        return true;
    }
    return false;
}

// The part of every GPU element before the family's tail.
void write_gpu_head(MIOFILE& out, const COPROC& c, const char* name, bool for_request,
                    const char* family_flag, bool family_value) {
    // The name is a parameter because the families store it in different places: NVIDIA in
    // prop.name, the others in a name member of their own.
    out.printf("   <count>%d</count>\n", c.count);
    out.printf("   <name>%s</name>\n", name);
    out.printf("   <available_ram>%f</available_ram>\n", c.available_ram);
    // A null family_flag leaves this line out.
    if (family_flag) out.printf("   <%s>%d</%s>\n", family_flag, family_value ? 1 : 0, family_flag);
    out.printf("   <have_opencl>%d</have_opencl>\n", c.have_opencl ? 1 : 0);
    if (for_request) c.write_request(out);
}

// OpenCL figures used by the second estimates: an unsigned 32-bit product
// (taken modulo 2^32), as the device reports them, times a per-family factor.
double opencl_estimate(const OPENCL_DEVICE_PROP& p, std::uint32_t factor) {
    // 16 units at 1000 MHz with factor 8 give 128000, hence 1.28e11. Widening the operands would
    // change the results for products of 2^32 and above.
    std::uint32_t x = p.max_compute_units * p.max_clock_frequency * factor;
    return static_cast<double>(x) * 1e6;
}

}  // namespace

// These spellings matter beyond display: the per-type clears copy them into the type field, and
// COPROCS::add() compares that field exactly to find duplicates.
const char* proc_type_name_xml(int type) {
    switch (type) {
        case PROCESSOR_CPU:
            return "CPU";
        case PROCESSOR_NVIDIA:
            return "NVIDIA";
        case PROCESSOR_ATI:
            return "ATI";
        case PROCESSOR_INTEL_GPU:
            return "intel_gpu";
    }
    return "unknown";
}

// Differs from proc_type_name_xml() for the three GPU types, so this text must not be compared
// with a record's type.
const char* proc_type_name(int type) {
    switch (type) {
        case PROCESSOR_CPU:
            return "CPU";
        case PROCESSOR_NVIDIA:
            return "NVIDIA GPU";
        case PROCESSOR_ATI:
            return "AMD/ATI GPU";
        case PROCESSOR_INTEL_GPU:
            return "Intel GPU";
    }
    return "unknown";
}

// ---------------------------------------------------------------- PCI_INFO

int PCI_INFO::parse(XML_PARSER& xp) {
    // Reset before reading, so a child missing from the element reads as 0 and not as a value from
    // an earlier read.
    present = false;
    bus_id = device_id = domain_id = 0;
    while (!xp.get_tag()) {
        if (xp.match_tag("/pci_info")) return 0;
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
    }
    return ERR_XML_SYNTAX;
}

// Uses the same three number tags that parse() accepts, so the location survives a write and a
// read; present is not exchanged.
void PCI_INFO::write(MIOFILE& out) const {
    out.printf(
        "<pci_info>\n"
        "   <bus_id>%d</bus_id>\n"
        "   <device_id>%d</device_id>\n"
        "   <domain_id>%d</domain_id>\n"
        "</pci_info>\n",
        bus_id, device_id, domain_id);
}

// ------------------------------------------------------ OPENCL_DEVICE_PROP

void OPENCL_DEVICE_PROP::clear() { *this = OPENCL_DEVICE_PROP{}; }

// Adds to whatever the record holds, so a caller that reuses a record has to clear it first; the
// GPU readers do so through their own clear(). When a tag occurs twice, the later value replaces
// the earlier.
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.match_tag("/coproc_opencl")) {
            // Derived at the closing tag, once the version text can no longer change. An
            // unreadable version is not an error here: the number then keeps its value, 0 after a
            // clear.
            get_device_version_int();
            return 0;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("vendor", vendor, sizeof(vendor))) continue;
        if (xp.parse_int("available", available)) continue;
        if (xp.parse_ulonglong("half_fp_config", half_fp_config)) continue;
        if (xp.parse_ulonglong("single_fp_config", single_fp_config)) continue;
        if (xp.parse_ulonglong("double_fp_config", double_fp_config)) continue;
        if (xp.parse_int("endian_little", endian_little)) continue;
        if (xp.parse_ulonglong("execution_capabilities", execution_capabilities)) continue;
        if (xp.parse_str("extensions", extensions, sizeof(extensions))) continue;
        if (xp.parse_ulonglong("global_mem_size", global_mem_size)) continue;
        if (xp.parse_ulonglong("local_mem_size", local_mem_size)) continue;
        // parse_int() fills a signed int while the two fields below are unsigned, so the value
        // passes through n, which is used only after a successful read. A negative number converts
        // modulo 2^32: -1 becomes 4294967295.
        int n;
        if (xp.parse_int("max_clock_frequency", n)) {
            max_clock_frequency = static_cast<std::uint32_t>(n);
            continue;
        }
        if (xp.parse_int("max_compute_units", n)) {
            max_compute_units = static_cast<std::uint32_t>(n);
            continue;
        }
        if (xp.parse_str("opencl_platform_version", opencl_platform_version,
                         sizeof(opencl_platform_version)))
            continue;
        if (xp.parse_str("opencl_device_version", opencl_device_version,
                         sizeof(opencl_device_version)))
            continue;
        if (xp.parse_str("opencl_driver_version", opencl_driver_version,
                         sizeof(opencl_driver_version)))
            continue;
    }
    return ERR_XML_SYNTAX;
}

void OPENCL_DEVICE_PROP::write_xml(MIOFILE& out) const {
    out.printf("   <coproc_opencl>\n");
    out.printf("      <name>%s</name>\n", name);
    out.printf("      <vendor>%s</vendor>\n", vendor);
    // The cast makes the argument match %lu whatever type the platform uses for std::uint32_t.
    out.printf("      <vendor_id>%lu</vendor_id>\n", static_cast<unsigned long>(vendor_id));
    // Any non-zero word is written as 1, so a stored 5 comes back as 1 after a write and a read.
    out.printf("      <available>%d</available>\n", available ? 1 : 0);
    out.printf("      <half_fp_config>%llu</half_fp_config>\n", half_fp_config);
    out.printf("      <single_fp_config>%llu</single_fp_config>\n", single_fp_config);
    out.printf("      <double_fp_config>%llu</double_fp_config>\n", double_fp_config);
    out.printf("      <endian_little>%d</endian_little>\n", endian_little ? 1 : 0);
    out.printf("      <execution_capabilities>%llu</execution_capabilities>\n",
               execution_capabilities);
    out.printf("      <extensions>%s</extensions>\n", extensions);
    out.printf("      <global_mem_size>%llu</global_mem_size>\n", global_mem_size);
    out.printf("      <local_mem_size>%llu</local_mem_size>\n", local_mem_size);
    out.printf("      <max_clock_frequency>%lu</max_clock_frequency>\n",
               static_cast<unsigned long>(max_clock_frequency));
    out.printf("      <max_compute_units>%lu</max_compute_units>\n",
               static_cast<unsigned long>(max_compute_units));
    out.printf("      <opencl_platform_version>%s</opencl_platform_version>\n",
               opencl_platform_version);
    out.printf("      <opencl_device_version>%s</opencl_device_version>\n", opencl_device_version);
    out.printf("      <opencl_driver_version>%s</opencl_driver_version>\n", opencl_driver_version);
    out.printf("   </coproc_opencl>\n");
}

int OPENCL_DEVICE_PROP::get_device_version_int() {
    // The text is terminated within its array whatever was read into it, but
    // bound the look anyway: the record may have been filled by hand.
    char text[sizeof(opencl_device_version)];
    // Cuts the text at 63 characters, so the scans below meet a NUL inside the local array.
    copy_text(text, sizeof(text), opencl_device_version);
    // The prefix test is case-sensitive, and the white space skipped next is optional: both
    // "OpenCL 1.2" and "OpenCL1.2" pass.
    if (strncmp(text, "OpenCL", 6) != 0) return ERR_NOT_FOUND;
    const char* p = text + 6;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    int major, minor;
    // scan_int() has moved p to the first character after the major number, so the test for the
    // dot has to come second.
    if (!scan_int(p, major) || *p != '.') return ERR_NOT_FOUND;
    p++;
    if (!scan_int(p, minor)) return ERR_NOT_FOUND;
    // Version 1.2 gives 1 * 100 + 2 = 102. The sum is done in 64 bits, so the range test below
    // sees the true value: 21474836.47 just fits as 2147483647, and 21474836.48 does not.
    long long v = major * 100LL + minor;
    if (v > INT_MAX || v < INT_MIN) return ERR_NOT_FOUND;
    opencl_device_version_int = static_cast<int>(v);
    return 0;
}

// ------------------------------------------------------------------ COPROC

COPROC::COPROC() { clear(); }

// Fields are reset one by one, and the constructor relies on this for those without an
// initialiser, so such a new field must be added here too. The function is not virtual: a GPU
// record has to be cleared through its own type, or just this base part is reset.
void COPROC::clear() {
    memset(type, 0, sizeof(type));
    count = 0;
    peak_flops = 0;
    scratch_value = 0;
    have_cuda = false;
    have_cal = false;
    have_opencl = false;
    available_ram = 0;
    scratch_flag = false;
    req_secs = 0;
    req_instances = 0;
    estimated_delay = 0;
    memset(device_nums, 0, sizeof(device_nums));
    opencl_prop.clear();
}

int COPROC::parse(XML_PARSER& xp) {
    clear();
    // Sets the identity numbering after clear(), which has zeroed the array. A device_nums child
    // may then replace part of it.
    for (int i = 0; i < COPROC_MAX_INSTANCES; i++) device_nums[i] = i;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        // An element without a type is rejected even though it is complete; the record keeps what
        // was read.
        if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_XML_SYNTAX;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        char buf[256];
        if (xp.parse_str("device_nums", buf, sizeof(buf))) {
            const char* p = buf;
            // For "3 5" the loop sets device_nums[0] = 3 and device_nums[1] = 5 and stops at the
            // end of the text, so device_nums[2] stays 2. The index limit drops numbers past the
            // 64th.
            for (int i = 0; i < COPROC_MAX_INSTANCES; i++) {
                while (*p == ' ') p++;
                if (!*p) break;
                // to_int() does not move p, so the loop after it steps over the rest of the word.
                // A word that does not start with a number is stored as 0.
                device_nums[i] = to_int(p);
                while (*p && *p != ' ') p++;
            }
            continue;
        }
    }
    return ERR_XML_SYNTAX;
}

// parse() also accepts peak_flops and device_nums, but they are not written, so reading this
// output back gives a peak_flops of 0 and the identity numbering.
void COPROC::write_xml(MIOFILE& out) const {
    out.printf(
        "<coproc>\n"
        "   <type>%s</type>\n"
        "   <count>%d</count>\n"
        "</coproc>\n",
        type, count);
}

// write_gpu_head() calls this when a GPU element is written for a request, which puts these lines
// ahead of the family's own fields.
void COPROC::write_request(MIOFILE& out) const {
    out.printf(
        "   <req_secs>%f</req_secs>\n"
        "   <req_instances>%f</req_instances>\n"
        "   <estimated_delay>%f</estimated_delay>\n",
        req_secs, req_instances, estimated_delay);
}

// Ends at </coproc> like COPROC::parse(), but count is a double here, so a request may ask for a
// fraction such as 0.5.
int COPROC_REQ::parse(XML_PARSER& xp) {
    // Emptying type first lets the check at the closing tag tell whether this element supplied
    // one.
    type[0] = 0;
    count = 0;
    while (!xp.get_tag()) {
        if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_XML_SYNTAX;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_double("count", count)) continue;
    }
    return ERR_XML_SYNTAX;
}

// ----------------------------------------------------------- COPROC_NVIDIA

COPROC_NVIDIA::COPROC_NVIDIA() { clear(); }

// The base clear must come first: it empties type and sets estimated_delay to 0, which would undo
// the assignments made after it.
void COPROC_NVIDIA::clear() {
    COPROC::clear();
    copy_text(type, sizeof(type), proc_type_name_xml(PROCESSOR_NVIDIA));
    estimated_delay = -1;
    cudaVersion = 0;
    drvVersion = 0;
    prop = COPROC_NVIDIA_PROP{};
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    clear();
    // Number of locations stored during this read, and so the next free index in pci_infos.
    int npci = 0;
    while (!xp.get_tag()) {
        if (xp.match_tag("/coproc_cuda")) {
            // The estimate waits for the closing tag because the clock, capability and OpenCL
            // figures it needs may come in any order. A value that was read and is not 0 stays.
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) available_ram = prop.totalGlobalMem;
            return 0;
        }
        int rc;
        if (parse_gpu_common(xp, *this, rc)) {
            // An error in the nested OpenCL element ends the read at once, before the defaults for
            // peak_flops and available_ram are filled in.
            if (rc) return rc;
            continue;
        }
        if (xp.parse_bool("have_cuda", have_cuda)) continue;
        if (xp.parse_int("cudaVersion", cudaVersion)) continue;
        if (xp.parse_int("drvVersion", drvVersion)) continue;
        if (xp.parse_str("name", prop.name, sizeof(prop.name))) continue;
        if (xp.parse_double("totalGlobalMem", prop.totalGlobalMem)) continue;
        if (xp.parse_double("sharedMemPerBlock", prop.sharedMemPerBlock)) continue;
        if (xp.parse_int("regsPerBlock", prop.regsPerBlock)) continue;
        if (xp.parse_int("warpSize", prop.warpSize)) continue;
        if (xp.parse_double("memPitch", prop.memPitch)) continue;
        if (xp.parse_int("maxThreadsPerBlock", prop.maxThreadsPerBlock)) continue;
        char buf[256];
        if (xp.parse_str("maxThreadsDim", buf, sizeof(buf))) {
            // Components that the text does not supply stay 0 from the clear() above.
            split_three(buf, prop.maxThreadsDim);
            continue;
        }
        if (xp.parse_str("maxGridSize", buf, sizeof(buf))) {
            split_three(buf, prop.maxGridSize);
            continue;
        }
        if (xp.parse_int("clockRate", prop.clockRate)) continue;
        if (xp.parse_double("totalConstMem", prop.totalConstMem)) continue;
        if (xp.parse_int("major", prop.major)) continue;
        if (xp.parse_int("minor", prop.minor)) continue;
        if (xp.parse_double("textureAlignment", prop.textureAlignment)) continue;
        if (xp.parse_int("deviceOverlap", prop.deviceOverlap)) continue;
        if (xp.parse_int("multiProcessorCount", prop.multiProcessorCount)) continue;
        if (xp.match_tag("pci_info")) {
            // Read into a scratch record so that a location beyond the table
            // is consumed and dropped; a truncated one shows as end of input
            // on the next get_tag().
            PCI_INFO pi;
            pi.parse(xp);
            if (npci < COPROC_MAX_INSTANCES) pci_infos[npci++] = pi;
            continue;
        }
    }
    return ERR_XML_SYNTAX;
}

void COPROC_NVIDIA::write_xml(MIOFILE& out, bool for_request) const {
    out.printf("<coproc_cuda>\n");
    write_gpu_head(out, *this, prop.name, for_request, "have_cuda", have_cuda);
    out.printf("   <peak_flops>%f</peak_flops>\n", peak_flops);
    out.printf("   <cudaVersion>%d</cudaVersion>\n", cudaVersion);
    out.printf("   <drvVersion>%d</drvVersion>\n", drvVersion);
    out.printf("   <totalGlobalMem>%f</totalGlobalMem>\n", prop.totalGlobalMem);
    out.printf("   <sharedMemPerBlock>%f</sharedMemPerBlock>\n", prop.sharedMemPerBlock);
    out.printf("   <regsPerBlock>%d</regsPerBlock>\n", prop.regsPerBlock);
    out.printf("   <warpSize>%d</warpSize>\n", prop.warpSize);
    out.printf("   <memPitch>%f</memPitch>\n", prop.memPitch);
    out.printf("   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n", prop.maxThreadsPerBlock);
    out.printf("   <maxThreadsDim>%d %d %d</maxThreadsDim>\n", prop.maxThreadsDim[0],
               prop.maxThreadsDim[1], prop.maxThreadsDim[2]);
    out.printf("   <maxGridSize>%d %d %d</maxGridSize>\n", prop.maxGridSize[0], prop.maxGridSize[1],
               prop.maxGridSize[2]);
    out.printf("   <clockRate>%d</clockRate>\n", prop.clockRate);
    out.printf("   <totalConstMem>%f</totalConstMem>\n", prop.totalConstMem);
    out.printf("   <major>%d</major>\n", prop.major);
    out.printf("   <minor>%d</minor>\n", prop.minor);
    out.printf("   <textureAlignment>%f</textureAlignment>\n", prop.textureAlignment);
    out.printf("   <deviceOverlap>%d</deviceOverlap>\n", prop.deviceOverlap);
    out.printf("   <multiProcessorCount>%d</multiProcessorCount>\n", prop.multiProcessorCount);
    // The flag decides, not the content of opencl_prop: with have_opencl false the OpenCL figures
    // are left out even when they are filled in.
    if (have_opencl) opencl_prop.write_xml(out);
    if (!for_request) {
        // count may exceed the table, hence the second test: a count of 2 writes two locations, a
        // count of 100 writes 64.
        for (int i = 0; i < count && i < COPROC_MAX_INSTANCES; i++) pci_infos[i].write(out);
    }
    out.printf("</coproc_cuda>\n");
}

// Overwrites peak_flops whatever it holds, so parse() calls it only for a field that is 0. The
// OpenCL figures are tried only when clockRate is 0.
void COPROC_NVIDIA::set_peak_flops() {
    double x = 0;
    if (prop.clockRate) {
        int cores, flops;
        // The compute capability picks the two factors. Every major other than 1 and 2 takes the
        // default row, including 0 when no capability was read.
        switch (prop.major) {
            case 1:
                cores = 8;
                flops = 3;
                break;
            case 2:
                cores = prop.minor == 0 ? 32 : 48;
                flops = 2;
                break;
            default:
                cores = 192;
                flops = 2;
                break;
        }
        // The cast comes first so that the whole product is computed in double; in int it would
        // overflow. A clockRate of 1296000 kHz, 30 multiprocessors and major 1 give 1.296e9 * 30 *
        // 8 * 3 = 9.3312e11.
        x = static_cast<double>(prop.clockRate) * 1000 * prop.multiProcessorCount * cores * flops;
    } else if (opencl_prop.max_compute_units) {
        x = opencl_estimate(opencl_prop, 16);
    }
    // Not "x <= 0": a NaN estimate must get the default as well.
    peak_flops = x > 0 ? x : 5e10;
}

// -------------------------------------------------------------- COPROC_ATI

COPROC_ATI::COPROC_ATI() { clear(); }

// The base clear has to run before type and estimated_delay are set, since it resets both.
// Clearing version and version_num together keeps the number from outliving its text.
void COPROC_ATI::clear() {
    COPROC::clear();
    copy_text(type, sizeof(type), proc_type_name_xml(PROCESSOR_ATI));
    estimated_delay = -1;
    memset(name, 0, sizeof(name));
    memset(version, 0, sizeof(version));
    version_num = 0;
    atirt_detected = false;
    amdrt_detected = false;
    attribs = COPROC_ATI_ATTRIBS{};
    info = COPROC_ATI_INFO{};
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (xp.match_tag("/coproc_ati")) {
            const char* p = version;
            int a, b, c;
            // scan_int() moves p past each number and *p++ steps over the dot, so the chain reads
            // the text from left to right and stops at the first mismatch. b or c may then be
            // unset, which is why they are used only inside the if.
            if (*p && scan_int(p, a) && *p++ == '.' && scan_int(p, b) && *p++ == '.' &&
                scan_int(p, c)) {
                // "1.4.1848" gives 10000000 + 40000 + 1848 = 10041848. The LL factors keep the sum
                // in 64 bits, so a major number of 215 shows up as at least 2150000000 with a
                // non-negative rest and fails the range test.
                long long v = a * 10000000LL + b * 10000LL + c;
                // A number that cannot be held is treated like an unreadable
                // version rather than wrapped into a wrong one.
                if (v >= INT_MIN && v <= INT_MAX) version_num = static_cast<int>(v);
            }
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) {
                // localRAM counts megabytes: 1024 becomes 1024 * 1048576 = 1073741824 bytes. The
                // unsigned cast keeps a negative int from giving a negative size.
                available_ram =
                    static_cast<double>(static_cast<unsigned int>(attribs.localRAM)) * 1048576.0;
            }
            return 0;
        }
        int rc;
        if (parse_gpu_common(xp, *this, rc)) {
            if (rc) return rc;
            continue;
        }
        if (xp.parse_bool("have_cal", have_cal)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("CALVersion", version, sizeof(version))) continue;
        if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
        if (xp.parse_int("target", attribs.target)) continue;
        if (xp.parse_int("localRAM", attribs.localRAM)) continue;
        if (xp.parse_int("uncachedRemoteRAM", attribs.uncachedRemoteRAM)) continue;
        if (xp.parse_int("cachedRemoteRAM", attribs.cachedRemoteRAM)) continue;
        int n;
        if (xp.parse_int("engineClock", n)) {
            attribs.engineClock = static_cast<unsigned int>(n);
            continue;
        }
        if (xp.parse_int("memoryClock", attribs.memoryClock)) continue;
        if (xp.parse_int("wavefrontSize", attribs.wavefrontSize)) continue;
        if (xp.parse_int("numberOfSIMD", attribs.numberOfSIMD)) continue;
        if (xp.parse_int("doublePrecision", n)) {
            // Any non-zero value is stored as 1, so the writer needs no conversion of its own.
            attribs.doublePrecision = n ? 1 : 0;
            continue;
        }
        if (xp.parse_int("pitch_alignment", attribs.pitch_alignment)) continue;
        if (xp.parse_int("surface_alignment", attribs.surface_alignment)) continue;
        if (xp.parse_int("maxResource1DWidth", info.maxResource1DWidth)) continue;
        if (xp.parse_int("maxResource2DWidth", info.maxResource2DWidth)) continue;
        if (xp.parse_int("maxResource2DHeight", info.maxResource2DHeight)) continue;
    }
    return ERR_XML_SYNTAX;
}

void COPROC_ATI::write_xml(MIOFILE& out, bool for_request) const {
    out.printf("<coproc_ati>\n");
    write_gpu_head(out, *this, name, for_request, "have_cal", have_cal);
    out.printf("   <peak_flops>%f</peak_flops>\n", peak_flops);
    out.printf("   <CALVersion>%s</CALVersion>\n", version);
    out.printf("   <target>%d</target>\n", attribs.target);
    out.printf("   <localRAM>%d</localRAM>\n", attribs.localRAM);
    out.printf("   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n", attribs.uncachedRemoteRAM);
    out.printf("   <cachedRemoteRAM>%d</cachedRemoteRAM>\n", attribs.cachedRemoteRAM);
    out.printf("   <engineClock>%u</engineClock>\n", attribs.engineClock);
    out.printf("   <memoryClock>%d</memoryClock>\n", attribs.memoryClock);
    out.printf("   <wavefrontSize>%d</wavefrontSize>\n", attribs.wavefrontSize);
    out.printf("   <numberOfSIMD>%d</numberOfSIMD>\n", attribs.numberOfSIMD);
    out.printf("   <doublePrecision>%d</doublePrecision>\n", attribs.doublePrecision);
    out.printf("   <pitch_alignment>%d</pitch_alignment>\n", attribs.pitch_alignment);
    out.printf("   <surface_alignment>%d</surface_alignment>\n", attribs.surface_alignment);
    out.printf("   <maxResource1DWidth>%d</maxResource1DWidth>\n", info.maxResource1DWidth);
    out.printf("   <maxResource2DWidth>%d</maxResource2DWidth>\n", info.maxResource2DWidth);
    out.printf("   <maxResource2DHeight>%d</maxResource2DHeight>\n", info.maxResource2DHeight);
    // These two flags are written as empty elements and only when true; the clear() at the start
    // of parse() makes a missing one read as false.
    if (atirt_detected) out.printf("    <atirt_detected/>\n");
    if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
    if (have_opencl) opencl_prop.write_xml(out);
    out.printf("</coproc_ati>\n");
}

void COPROC_ATI::set_peak_flops() {
    double x = 0;
    if (attribs.numberOfSIMD) {
        // Casting each int first gives an unsigned product that wraps modulo 2^32, where a signed
        // overflow would be undefined. 10 SIMDs, wavefront size 64 and 850 MHz give 10 * 64 * 850
        // * 5 = 2720000, hence 2.72e12.
        std::uint32_t p = static_cast<std::uint32_t>(attribs.numberOfSIMD) *
                          static_cast<std::uint32_t>(attribs.wavefrontSize) * attribs.engineClock *
                          5u;
        x = static_cast<double>(p) * 1e6;
    } else if (opencl_prop.max_compute_units) {
        x = opencl_estimate(opencl_prop, 80);
    }
    // With a SIMD count but a wavefrontSize or engineClock of 0, x is 0 and the default applies;
    // the OpenCL figures are not tried in that case.
    peak_flops = x > 0 ? x : 5e10;
}

// ------------------------------------------------------------ COPROC_INTEL

COPROC_INTEL::COPROC_INTEL() { clear(); }

// opencl_prop is zeroed by the base clear, and the estimate and memory default in parse() depend
// on that.
void COPROC_INTEL::clear() {
    COPROC::clear();
    copy_text(type, sizeof(type), proc_type_name_xml(PROCESSOR_INTEL_GPU));
    estimated_delay = -1;
    memset(name, 0, sizeof(name));
    memset(version, 0, sizeof(version));
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (xp.match_tag("/coproc_intel_gpu")) {
            // OpenCL figures are the sole input of this estimate, so without a coproc_opencl child
            // the result is the fixed default.
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) {
                // global_mem_size is already in bytes, so no scaling is needed, unlike in the ATI
                // reader.
                available_ram = static_cast<double>(opencl_prop.global_mem_size);
            }
            return 0;
        }
        int rc;
        if (parse_gpu_common(xp, *this, rc)) {
            if (rc) return rc;
            continue;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("version", version, sizeof(version))) continue;
    }
    return ERR_XML_SYNTAX;
}

void COPROC_INTEL::write_xml(MIOFILE& out, bool for_request) const {
    out.printf("<coproc_intel_gpu>\n");
    // Intel has no family flag: the null name suppresses that line, and the false after it is then
    // ignored.
    write_gpu_head(out, *this, name, for_request, nullptr, false);
    out.printf("   <peak_flops>%f</peak_flops>\n", peak_flops);
    out.printf("   <version>%s</version>\n", version);
    if (have_opencl) opencl_prop.write_xml(out);
    out.printf("</coproc_intel_gpu>\n");
}

void COPROC_INTEL::set_peak_flops() {
    double x = 0;
    // 24 units at 1000 MHz give 24 * 1000 * 8 = 192000, hence 1.92e11.
    if (opencl_prop.max_compute_units) x = opencl_estimate(opencl_prop, 8);
    peak_flops = x > 0 ? x : 4.5e10;
}

// ----------------------------------------------------------------- COPROCS

namespace {

// Reads one GPU element of a coprocs element into rec and enters its base
// part in the table. When the table is full the element is read into a
// scratch record and dropped, so rec and the table stay as they were.
template <class GPU>
void read_gpu_element(XML_PARSER& xp, COPROCS& set, GPU& rec, bool& dropped) {
    if (set.resource_count >= COPROCS_MAX_ENTRIES) {
        GPU scratch;
        // Reading the element consumes its children, so the caller's loop goes on after its
        // closing tag. The result is not needed: the child is refused either way, and end of input
        // shows again in that loop.
        scratch.parse(xp);
        dropped = true;
        return;
    }
    // GPU has to be the concrete family type. parse() and clear() are not virtual, so through a
    // COPROC reference the base reader would run and look for </coproc>.
    if (rec.parse(xp)) {
        // A failed reader leaves the record partly filled; clearing it sets count to 0, which
        // marks the family as absent for COPROCS::write_xml().
        rec.clear();
        return;
    }
    // The entry is a snapshot: later changes to rec do not reach the table.
    set.entries[set.resource_count++] = static_cast<const COPROC&>(rec);
}

}  // namespace

COPROCS::COPROCS() { clear(); }

void COPROCS::clear() {
    // Must be 0 before the add() below, so that the CPU entry lands in entries[0]. With an empty
    // table neither of add()'s refusals can occur, so its result is not checked.
    resource_count = 0;
    for (COPROC& e : entries) e.clear();
    nvidia.clear();
    ati.clear();
    intel.clear();
    // The CPU entry carries its type alone; count and the other numbers stay 0 from the
    // constructor.
    COPROC cpu;
    copy_text(cpu.type, sizeof(cpu.type), proc_type_name_xml(PROCESSOR_CPU));
    add(cpu);
}

int COPROCS::add(const COPROC& c) {
    // Fullness is tested before duplicates, so a type that is already present gets
    // ERR_BUFFER_OVERFLOW when the table is full.
    if (resource_count >= COPROCS_MAX_ENTRIES) return ERR_BUFFER_OVERFLOW;
    // Starts at 1 to leave the CPU entry out of the comparison. The match is exact, including
    // case.
    for (int i = 1; i < resource_count; i++) {
        if (!strcmp(c.type, entries[i].type)) return ERR_COPROC_DUPLICATE_TYPE;
    }
    entries[resource_count++] = c;
    return 0;
}

// A second element of one family is entered again and replaces the detailed record: two good
// coproc_cuda children leave resource_count at 3, entries 1 and 2 both NVIDIA, and nvidia holding
// the second.
int COPROCS::parse(XML_PARSER& xp) {
    clear();
    bool dropped = false;
    while (!xp.get_tag()) {
        // A full table is reported only at the end, so elements after a dropped one are still
        // consumed. The CPU takes one of the eight places, so seven GPU elements fit and an eighth
        // is dropped.
        if (xp.match_tag("/coprocs")) return dropped ? ERR_BUFFER_OVERFLOW : 0;
        if (xp.match_tag("coproc_cuda")) {
            read_gpu_element(xp, *this, nvidia, dropped);
        } else if (xp.match_tag("coproc_ati")) {
            read_gpu_element(xp, *this, ati, dropped);
        } else if (xp.match_tag("coproc_intel_gpu")) {
            read_gpu_element(xp, *this, intel, dropped);
        }
    }
    return ERR_XML_SYNTAX;
}

// Works from the three detailed records, not from entries, so at most one element per family is
// written. A record read with a count of 0 has a table entry but does not appear here.
void COPROCS::write_xml(MIOFILE& out, bool for_request) const {
    out.printf("    <coprocs>\n");
    if (nvidia.count) nvidia.write_xml(out, for_request);
    if (ati.count) ati.write_xml(out, for_request);
    if (intel.count) intel.write_xml(out, for_request);
    out.printf("    </coprocs>\n");
}
