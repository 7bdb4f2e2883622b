// Coprocessor records: the processing resources of the host.
//
// COPROCS is the set the host description carries: a table of up to eight
// entries, entry 0 always the CPU, followed by one entry per GPU element read,
// and one detailed record for each of three GPU families (NVIDIA, AMD/ATI,
// Intel). Each GPU record extends the base record COPROC, carries the OpenCL
// properties of its device and, for NVIDIA, the PCI location of each
// instance. The table holds copies of the base part of the GPU records.
//
// All records are plain data: no virtual operations, no heap, no ownership.
// Texts are fixed-size NUL-terminated arrays (the size includes the NUL);
// readers cut longer values to fit. Copying a record copies everything.
//
// Readers work over XML_PARSER and are called right after get_tag() returned
// the element's start tag. They pass over unknown children one tag at a time,
// leave a field unchanged when its value does not convert, and return
// ERR_XML_SYNTAX when the input ends before the closing tag, keeping what
// they had read. Writers append fixed line layouts to a MIOFILE and escape
// nothing. Nothing here prints or allocates; nothing is thread-safe beyond
// the usual rule for plain data (concurrent readers of one record are fine).
#ifndef KALTO_LIB_COPROC_H
#define KALTO_LIB_COPROC_H

#include <cstdint>

#include "lib/miofile.h"
#include "lib/parse.h"

// Processor types.
#define PROCESSOR_CPU 0
#define PROCESSOR_NVIDIA 1
#define PROCESSOR_ATI 2
#define PROCESSOR_INTEL_GPU 3

// Entries of COPROCS::entries, CPU entry included.
#define COPROCS_MAX_ENTRIES 8
// Instances of one coprocessor record (device_nums, pci_infos).
#define COPROC_MAX_INSTANCES 64

// COPROCS::add() result for a GPU type that is already in the table. It has
// no text of its own in the shared error table.
#define ERR_COPROC_DUPLICATE_TYPE -220

// Size a caller's buffer must have for any of the description() operations.
// The longest description (255-character names and versions, and figures of
// doubles near their range limit printed with "%.0f") fits in it; a longer
// caller-supplied type text is cut.
#define COPROC_DESC_LEN 2048

// XML name of a processor type: "CPU", "NVIDIA", "ATI", "intel_gpu", or
// "unknown" for any other number. These are also the `type` texts of the
// records. The result is a static text.
const char* proc_type_name_xml(int type);
// Display name of a processor type: "CPU", "NVIDIA GPU", "AMD/ATI GPU",
// "Intel GPU", or "unknown". The result is a static text.
const char* proc_type_name(int type);

// PCI location of one GPU instance.
struct PCI_INFO {
    // Never set true by the operations here.
    bool present = false;
    int bus_id = 0;
    int device_id = 0;
    int domain_id = 0;

    // Reads a pci_info element: first sets present false and the numbers 0.
    // Returns 0 at </pci_info>, ERR_XML_SYNTAX at end of input.
    int parse(XML_PARSER& xp);
    // Writes the five lines of a pci_info element.
    void write(MIOFILE& out) const;
};

// OpenCL properties of one device.
struct OPENCL_DEVICE_PROP {
    // Opaque device handle; never exchanged.
    void* device_handle = nullptr;
    char name[256] = {};
    char vendor[256] = {};
    // Written only; the reader does not take it.
    std::uint32_t vendor_id = 0;
    // Boolean words: stored as read, written as 1 or 0.
    int available = 0;
    unsigned long long half_fp_config = 0;
    unsigned long long single_fp_config = 0;
    unsigned long long double_fp_config = 0;
    int endian_little = 0;
    unsigned long long execution_capabilities = 0;
    char extensions[1024] = {};
    // Bytes.
    unsigned long long global_mem_size = 0;
    unsigned long long local_mem_size = 0;
    // MHz.
    std::uint32_t max_clock_frequency = 0;
    std::uint32_t max_compute_units = 0;
    char opencl_platform_version[64] = {};
    char opencl_device_version[64] = {};
    // major * 100 + minor of opencl_device_version; see get_device_version_int().
    int opencl_device_version_int = 0;
    char opencl_driver_version[32] = {};
    // Shown by description(); never exchanged.
    int device_num = 0;
    double device_peak_flops = 0;
    // 0 ignored by configuration, 1 not used, 2 used.
    int usage = 0;
    // Bytes.
    double opencl_available_ram = 0;

    // Sets every field to zero or empty.
    void clear();
    // Reads the children of a coproc_opencl element into the fields named
    // after them, without clearing first; vendor_id is not read. At
    // </coproc_opencl> derives opencl_device_version_int (its result ignored)
    // and returns 0; ERR_XML_SYNTAX at end of input.
    int parse(XML_PARSER& xp);
    // Writes a coproc_opencl element (indented for nesting in a GPU element).
    void write_xml(MIOFILE& out) const;
    // When opencl_device_version reads "OpenCL <major>.<minor>" (anything may
    // follow), sets opencl_device_version_int to major * 100 + minor and
    // returns 0. Otherwise, and when either number or the result does not fit
    // an int, returns ERR_NOT_FOUND and leaves the field unchanged.
    int get_device_version_int();
    // One-line description of the device for type (a processor-type name) into
    // buf, prefixed by usage.
    // REQUIRES: buf holds COPROC_DESC_LEN bytes; type is not null.
    void description(char* buf, const char* type) const;
};

// Base record of every processing resource.
struct COPROC {
    // Processor-type name (see proc_type_name_xml()).
    char type[256];
    // Number of instances.
    int count;
    // Peak floating-point operations per second of one device.
    double peak_flops;
    // Cleared only.
    double scratch_value;
    bool have_cuda;
    bool have_cal;
    // When true the GPU writers include opencl_prop.
    bool have_opencl;
    // Bytes.
    double available_ram;
    // Cleared only.
    bool scratch_flag;
    // Requested seconds of work and instances.
    double req_secs;
    double req_instances;
    // -1 after a GPU record is cleared, 0 in a plain base record.
    double estimated_delay;
    // Device number of each instance (generic coproc element only).
    int device_nums[COPROC_MAX_INSTANCES];
    // PCI location of each instance (NVIDIA only). Zero after construction
    // and never touched by clear().
    PCI_INFO pci_infos[COPROC_MAX_INSTANCES];
    OPENCL_DEVICE_PROP opencl_prop;

    // Base clear.
    COPROC();
    // Base clear: type empty, every number 0, flags false, device_nums 0,
    // opencl_prop cleared; pci_infos untouched.
    void clear();
    // Reads a generic coproc element: base clear, then device_nums[i] = i for
    // every instance; children type, count, peak_flops and device_nums (a text
    // of numbers separated by spaces, going to device_nums[0], [1], ..., at
    // most COPROC_MAX_INSTANCES; later positions keep their values). Returns 0
    // at </coproc> when type is not empty; ERR_XML_SYNTAX when it is empty or
    // the input ends first.
    int parse(XML_PARSER& xp);
    // Writes a generic coproc element (type and count only).
    void write_xml(MIOFILE& out) const;
    // Writes the three request lines (req_secs, req_instances,
    // estimated_delay).
    void write_request(MIOFILE& out) const;
};

// CUDA device properties, held in COPROC_NVIDIA::prop. Memory sizes are
// doubles (bytes); clockRate is in kHz.
struct COPROC_NVIDIA_PROP {
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;
    double totalConstMem;
    int major;
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;
};

struct COPROC_NVIDIA : public COPROC {
    // CUDA version as major * 1000 + minor.
    int cudaVersion;
    // Display driver version: major << 16 | minor << 8 | release.
    int drvVersion;
    COPROC_NVIDIA_PROP prop;

    // Per-type clear.
    COPROC_NVIDIA();
    // Base clear, then type "NVIDIA", estimated_delay -1, versions 0 and prop
    // zeroed.
    void clear();
    // Reads a coproc_cuda element: per-type clear, then the tagged children.
    // The k-th pci_info child goes to pci_infos[k] while k < 64; later ones
    // are dropped. At </coproc_cuda> supplies peak_flops (set_peak_flops())
    // and available_ram (prop.totalGlobalMem) when they are exactly 0, and
    // returns 0. Returns ERR_XML_SYNTAX at end of input, and the coproc_opencl
    // reader's error at once (record partly filled).
    int parse(XML_PARSER& xp);
    // Writes a coproc_cuda element; for_request adds the request lines and
    // leaves out the pci_info list (otherwise one per instance, at most 64).
    void write_xml(MIOFILE& out, bool for_request) const;
    // Estimates peak_flops from the clock, multiprocessors and compute
    // capability, else from the OpenCL figures, else 5e10.
    void set_peak_flops();
    // One-line description into buf.
    // REQUIRES: buf holds COPROC_DESC_LEN bytes.
    void description(char* buf) const;
    // Fills a test record with fixed values (not cleared first; fields not
    // named keep their contents): n instances, the given driver version,
    // total and available memory, and peak_flops 4.2e11.
    // REQUIRES: 0 <= n <= COPROC_MAX_INSTANCES (device numbers are set for at
    // most that many).
    void fake(int drv_version, double ram, double avail_ram, int n);
};

// CAL device attributes, held in COPROC_ATI::attribs. localRAM is in
// megabytes, the clocks in MHz.
struct COPROC_ATI_ATTRIBS {
    // Never exchanged.
    unsigned int struct_size;
    int target;
    int localRAM;
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    unsigned int engineClock;
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    // Stored as 0 or 1.
    int doublePrecision;
    // Never exchanged.
    int feature_flags[5];
    int pitch_alignment;
    int surface_alignment;
};

// CAL device information, held in COPROC_ATI::info.
struct COPROC_ATI_INFO {
    // Never exchanged.
    int target;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;
};

struct COPROC_ATI : public COPROC {
    char name[256];
    // CAL version text "major.minor.release" (tag CALVersion).
    char version[50];
    // major * 10000000 + minor * 10000 + release, or 0; set by parse().
    int version_num;
    bool atirt_detected;
    bool amdrt_detected;
    COPROC_ATI_ATTRIBS attribs;
    COPROC_ATI_INFO info;

    // Per-type clear.
    COPROC_ATI();
    // Base clear, then type "ATI", estimated_delay -1, texts empty, numbers
    // and flags 0.
    void clear();
    // Reads a coproc_ati element: per-type clear, then the tagged children. At
    // </coproc_ati> derives version_num (0 unless version holds three numbers
    // and the result fits an int), supplies peak_flops (set_peak_flops()) and
    // available_ram (localRAM MB) when they are exactly 0, and returns 0.
    // Returns ERR_XML_SYNTAX at end of input, and the coproc_opencl reader's
    // error at once (record partly filled).
    int parse(XML_PARSER& xp);
    // Writes a coproc_ati element; for_request adds the request lines.
    void write_xml(MIOFILE& out, bool for_request) const;
    // Estimates peak_flops from the SIMD figures, else from the OpenCL
    // figures, else 5e10.
    void set_peak_flops();
    // One-line description into buf.
    // REQUIRES: buf holds COPROC_DESC_LEN bytes.
    void description(char* buf) const;
    // Fills a test record with fixed values (not cleared first; fields not
    // named keep their contents): n instances, localRAM from ram (bytes),
    // available memory, and peak_flops 2.56e11.
    // REQUIRES: 0 <= n <= COPROC_MAX_INSTANCES.
    void fake(double ram, double avail_ram, int n);
};

struct COPROC_INTEL : public COPROC {
    char name[256];
    char version[50];

    // Per-type clear.
    COPROC_INTEL();
    // Base clear, then type "intel_gpu", estimated_delay -1, texts empty.
    void clear();
    // Reads a coproc_intel_gpu element: per-type clear, then the tagged
    // children. At </coproc_intel_gpu> supplies peak_flops (set_peak_flops())
    // and available_ram (opencl_prop.global_mem_size) when they are exactly 0,
    // and returns 0. Returns ERR_XML_SYNTAX at end of input, and the
    // coproc_opencl reader's error at once (record partly filled).
    int parse(XML_PARSER& xp);
    // Writes a coproc_intel_gpu element; for_request adds the request lines.
    void write_xml(MIOFILE& out, bool for_request) const;
    // Estimates peak_flops from the OpenCL figures, else 4.5e10.
    void set_peak_flops();
    // Fills a test record with fixed values (not cleared first; fields not
    // named keep their contents): n instances, available memory, the Intel
    // estimate from the current opencl_prop, and opencl_prop.global_mem_size
    // from ram (bytes; negative or NaN gives 0, beyond the range the largest
    // value).
    // REQUIRES: 0 <= n <= COPROC_MAX_INSTANCES.
    void fake(double ram, double avail_ram, int n);
};

// The set of processing resources.
struct COPROCS {
    // Entries in use in `entries` (at least 1 after construction or clear()).
    int resource_count;
    // Entry 0 is the CPU entry; GPU entries follow in the order read.
    COPROC entries[COPROCS_MAX_ENTRIES];
    // The GPU records; one is absent when its count is 0.
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel;

    // A set holding only the CPU entry.
    COPROCS();
    // Empties the set down to the CPU entry and clears the GPU records.
    void clear();
    // Appends a copy of c's base part. Returns 0; ERR_BUFFER_OVERFLOW when the
    // table is full; ERR_COPROC_DUPLICATE_TYPE when a GPU entry (entry 1 on)
    // already has c.type. The set is unchanged on failure.
    int add(const COPROC& c);
    // Reads a coprocs element: clear(), then each coproc_cuda, coproc_ati or
    // coproc_intel_gpu child into its GPU record and, when it reads
    // successfully, its base part into the next table entry (no duplicate
    // test). A child whose reader fails leaves its GPU record cleared and is
    // not entered. A child that finds the table full is read and dropped, as
    // add() refuses it: its GPU record and the table keep what they held.
    // Returns 0 at </coprocs>, ERR_BUFFER_OVERFLOW at </coprocs> when a child
    // was dropped for a full table, ERR_XML_SYNTAX at end of input.
    int parse(XML_PARSER& xp);
    // Writes a coprocs element holding each GPU record whose count is not 0
    // (NVIDIA, ATI, Intel). The table is not written.
    void write_xml(MIOFILE& out, bool for_request) const;
    // Compact summary of the GPU records whose count is not 0 into buf of len
    // bytes, cut to len - 1 characters. Nothing is written when len < 1.
    void summary_string(char* buf, int len) const;
};

// A request for coprocessors of one type.
struct COPROC_REQ {
    char type[256] = {};
    double count = 0;

    // Reads a coproc request element: type empty and count 0 first. Returns 0
    // at </coproc> when type is not empty; ERR_XML_SYNTAX when it is empty or
    // the input ends first.
    int parse(XML_PARSER& xp);
};

#endif  // KALTO_LIB_COPROC_H
