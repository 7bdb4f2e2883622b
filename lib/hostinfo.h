// HOST_INFO: the description of the computer a job runs on -- processor,
// benchmark results, memory, disk, operating system, network identity and
// the coprocessor set.
//
// The client hands it over inside the init data as a `host_info` element;
// this system carries it unchanged and does not act on any field. The record
// is plain data: copying copies everything, nothing is owned, and it has no
// thread-safety of its own.
//
// Texts are fixed-size NUL-terminated arrays; over-long values are cut to the
// array size when read. Element names in the XML form are the field names,
// except `spare_text`, which has none.
#ifndef KALTO_LIB_HOSTINFO_H
#define KALTO_LIB_HOSTINFO_H

#include <cstdio>

#include "lib/coproc.h"
#include "lib/miofile.h"
#include "lib/parse.h"

struct HOST_INFO {
    int timezone;
    char domain_name[256];
    char spare_text[256];  // no element; only construction and clearing touch it
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // held in lower case once parsed
    double p_fpops;         // never negative after parsing (NaN aside)
    double p_iops;          // never negative after parsing (NaN aside)
    double p_membw;         // never negative after parsing (NaN aside)
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char virtualbox_version[256];  // empty when no such host is installed
    COPROCS coprocs;

    // coprocs holds only the CPU entry; every other field is zero, empty or
    // false.
    HOST_INFO();

    // Sets every field except `coprocs` to zero, empty or false. `coprocs`
    // keeps its content.
    void clear_host_info();

    // Reads the children of a `host_info` element whose start tag the caller
    // has consumed, up to and including "</host_info>". Nothing is cleared
    // first: fields absent from the input keep their values; values that do
    // not convert leave their field unchanged; texts are cut to their field
    // size; unknown elements are passed over item by item. With
    // benchmarks_only, only p_fpops, p_iops, p_membw, p_calculated and
    // p_vm_extensions_disabled are taken (coprocs is not read).
    // Returns 0 at the end tag, ERR_XML_SYNTAX when the input ends first (what
    // was read until then stays in the record).
    int parse(XML_PARSER& xp, bool benchmarks_only = false);

    // Writes the whole `host_info` element. include_net_info adds the
    // domain_name and ip_addr lines, include_coprocs the `coprocs` block.
    // Returns 0; output errors are the stream's.
    int write(MIOFILE& out, bool include_net_info, bool include_coprocs);

    // Reads a `cpu_benchmarks` block from `in`, which stands at its start
    // line, up to its end line or end of input. Only p_fpops, p_iops,
    // p_membw, p_calculated and m_cache are taken, and only when their value
    // converts to a finite number. Never fails; returns 0.
    // REQUIRES: in is open for reading.
    int parse_cpu_benchmarks(FILE* in);

    // Writes a `cpu_benchmarks` block (seven lines) to `out`. Returns 0.
    // REQUIRES: out is open for writing.
    int write_cpu_benchmarks(FILE* out);
};

#endif  // KALTO_LIB_HOSTINFO_H
