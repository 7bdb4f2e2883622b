// Coprocessor records: one-line descriptions, the summary text of a set and
// the fake records used for testing without a GPU.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/coproc.h"

namespace {

// Turns GPU records into text and fills made-up records for tests. Each description method writes
// one line into a caller's buffer, which must hold COPROC_DESC_LEN bytes, while summary_string
// joins one bracketed piece per vendor with a non-zero count. The fake methods overwrite a record
// in place and finish by having its peak speed set, so the result can go through the same text
// code. Memory figures held in bytes are divided by MEGA before they are shown.
constexpr double MEGA = 1048576.0;

// Truncates a double to an int, saturating at the int range (NaN gives 0):
// the figures come from outside and a plain conversion of an out-of-range
// value has no defined result.
int trunc_to_int(double x) {
    // NaN compares false with both limits below, so without this test it would reach the cast.
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return INT_MAX;
    if (x <= -2147483648.0) return INT_MIN;
    // The cast drops the fraction toward zero: 1536.9 gives 1536 and -1.5 gives -1.
    return static_cast<int>(x);
}

// Appends piece to the text in buf (len bytes) without letting it hold more
// than len - 1 characters.
void append_bounded(char* buf, int len, const char* piece) {
    // Needs len of at least 1, since len - 1 would wrap to a huge size for 0. With len 10 and 7
    // characters held, room is 2, so a 5-character piece is cut to 2 and the terminator lands at
    // index 9.
    size_t used = strnlen(buf, static_cast<size_t>(len) - 1);
    size_t room = static_cast<size_t>(len) - 1 - used;
    size_t n = strnlen(piece, room);
    memcpy(buf + used, piece, n);
    buf[used + n] = 0;
}

// Numbers the instances 0, 1, 2 and so on, stopping at the array's end even when n is larger.
void fill_device_nums(COPROC& c, int n) {
    for (int i = 0; i < n && i < COPROC_MAX_INSTANCES; i++) c.device_nums[i] = i;
}

}  // namespace

// ------------------------------------------------------------ descriptions

void COPROC_ATI::description(char* buf) const {
    // localRAM is already in megabytes and is printed as it is; available_ram is in bytes and
    // needs the division.
    snprintf(buf, COPROC_DESC_LEN, "%s (CAL version %s, %dMB, %.0fMB available, %.0f GFLOPS peak)",
             name, version, attribs.localRAM, available_ram / MEGA, peak_flops / 1e9);
}

void COPROC_NVIDIA::description(char* buf) const {
    char vers[64], cuda_vers[64];
    if (drvVersion) {
        // The version is packed as major above bit 16, then two 8-bit parts: 0x020304 prints as
        // 2.3.4. Zero means unknown.
        snprintf(vers, sizeof(vers), "%d.%d.%d", drvVersion >> 16, (drvVersion >> 8) & 0xff,
                 drvVersion & 0xff);
    } else {
        snprintf(vers, sizeof(vers), "unknown");
    }
    if (cudaVersion) {
        // Thousands are the major part and the rest the minor, without padding: 2020 prints as
        // 2.20 and 3002 as 3.2.
        snprintf(cuda_vers, sizeof(cuda_vers), "%d.%d", cudaVersion / 1000, cudaVersion % 1000);
    } else {
        snprintf(cuda_vers, sizeof(cuda_vers), "unknown");
    }
    snprintf(buf, COPROC_DESC_LEN,
             "%s (driver version %s, CUDA version %s, compute capability %d.%d, %.0fMB, %.0fMB "
             "available, %.0f GFLOPS peak)",
             prop.name, vers, cuda_vers, prop.major, prop.minor, prop.totalGlobalMem / MEGA,
             available_ram / MEGA, peak_flops / 1e9);
}

void OPENCL_DEVICE_PROP::description(char* buf, const char* type) const {
    char dev_vers[256];
    snprintf(dev_vers, sizeof(dev_vers), "%s", opencl_device_version);
    size_t n = strlen(dev_vers);
    // Drops one trailing space so that the comma follows the version directly: "OpenCL 1.2 "
    // becomes "OpenCL 1.2".
    if (n >= 2 && dev_vers[n - 1] == ' ') dev_vers[n - 1] = 0;

    // Large enough for the longest inner line: the texts at their field
    // sizes and three "%.0f" figures of doubles near their range limit.
    char inner[1536];
    snprintf(inner, sizeof(inner),
             "%s (driver version %s, device version %s, %.0fMB, %.0fMB available, %.0f GFLOPS "
             "peak)",
             name, opencl_driver_version, dev_vers, static_cast<double>(global_mem_size) / MEGA,
             opencl_available_ram / MEGA, device_peak_flops / 1e9);
    // The usage note goes before the inner text, so if the line exceeds COPROC_DESC_LEN the cut
    // takes the end of the details and not the note.
    switch (usage) {
        case 2:
            snprintf(buf, COPROC_DESC_LEN, "OpenCL: %s GPU %d: %s", type, device_num, inner);
            break;
        case 0:
            snprintf(buf, COPROC_DESC_LEN, "OpenCL: %s GPU %d (ignored by config): %s", type,
                     device_num, inner);
            break;
        default:
            snprintf(buf, COPROC_DESC_LEN, "OpenCL: %s GPU %d (not used): %s", type, device_num,
                     inner);
            break;
    }
}

void COPROCS::summary_string(char* buf, int len) const {
    if (len < 1) return;
    // append_bounded looks for the terminator, so the buffer must start as an empty string; it
    // also stays empty when no vendor has a device.
    buf[0] = 0;
    char piece[1024];
    if (nvidia.count) {
        // The driver version is printed here as the raw packed integer, not in dotted form:
        // 0x020304 appears as 131844.
        snprintf(piece, sizeof(piece), "[CUDA|%s|%d|%dMB|%d]", nvidia.prop.name, nvidia.count,
                 trunc_to_int(nvidia.prop.totalGlobalMem / MEGA), nvidia.drvVersion);
        append_bounded(buf, len, piece);
    }
    if (ati.count) {
        snprintf(piece, sizeof(piece), "[CAL|%s|%d|%dMB|%s]", ati.name, ati.count,
                 ati.attribs.localRAM, ati.version);
        append_bounded(buf, len, piece);
    }
    if (intel.count) {
        snprintf(piece, sizeof(piece), "[INTEL|%s|%d|%fMB|%s]", intel.name, intel.count,
                 static_cast<double>(intel.opencl_prop.global_mem_size) / MEGA, intel.version);
        append_bounded(buf, len, piece);
    }
}

// ------------------------------------------------------------ fake records

void COPROC_NVIDIA::fake(int drv_version, double ram, double avail_ram, int n) {
    snprintf(type, sizeof(type), "%s", proc_type_name_xml(PROCESSOR_NVIDIA));
    count = n;
    fill_device_nums(*this, n);
    available_ram = avail_ram;
    drvVersion = drv_version;
    cudaVersion = 2020;
    have_cuda = true;
    // Clears values left from earlier use, so it must come before the prop fields are set.
    prop = COPROC_NVIDIA_PROP{};
    snprintf(prop.name, sizeof(prop.name), "Fake NVIDIA GPU");
    prop.totalGlobalMem = ram;
    prop.sharedMemPerBlock = 100;
    prop.regsPerBlock = 8;
    prop.warpSize = 10;
    prop.memPitch = 10;
    prop.maxThreadsPerBlock = 20;
    prop.maxThreadsDim[0] = prop.maxThreadsDim[1] = prop.maxThreadsDim[2] = 2;
    prop.maxGridSize[0] = prop.maxGridSize[1] = prop.maxGridSize[2] = 10;
    prop.clockRate = 1250000;
    prop.totalConstMem = 10;
    prop.major = 1;
    prop.minor = 2;
    prop.textureAlignment = 1000;
    prop.deviceOverlap = 0;
    prop.multiProcessorCount = 14;
    // Takes no arguments, so whatever it needs from the record must be set by now.
    set_peak_flops();
}

void COPROC_ATI::fake(double ram, double avail_ram, int n) {
    snprintf(type, sizeof(type), "%s", proc_type_name_xml(PROCESSOR_ATI));
    snprintf(version, sizeof(version), "1.4.3");
    snprintf(name, sizeof(name), "foobar");
    count = n;
    available_ram = avail_ram;
    have_cal = true;
    attribs = COPROC_ATI_ATTRIBS{};
    info = COPROC_ATI_INFO{};
    // Converts bytes to whole megabytes, saturating at the int range: 268435456 gives 256.
    attribs.localRAM = trunc_to_int(ram / MEGA);
    attribs.numberOfSIMD = 32;
    attribs.wavefrontSize = 32;
    attribs.engineClock = 50;
    fill_device_nums(*this, n);
    set_peak_flops();
}

void COPROC_INTEL::fake(double ram, double avail_ram, int n) {
    snprintf(type, sizeof(type), "%s", proc_type_name_xml(PROCESSOR_INTEL_GPU));
    snprintf(version, sizeof(version), "1.4.3");
    snprintf(name, sizeof(name), "foobar");
    count = n;
    available_ram = avail_ram;
    have_opencl = true;
    fill_device_nums(*this, n);
    set_peak_flops();
    // A plain conversion of a negative, NaN or too-large double has no
    // defined result.
    if (!(ram > 0)) {
        // The negated test also catches NaN, for which ram > 0 is false, along with zero and
        // negative sizes.
        opencl_prop.global_mem_size = 0;
    } else if (ram >= 18446744073709551616.0) {
        // The limit is 2^64, which a double holds exactly; ULLONG_MAX itself would be rounded up
        // to it.
        opencl_prop.global_mem_size = ULLONG_MAX;
    } else {
        opencl_prop.global_mem_size = static_cast<unsigned long long>(ram);
    }
}
