#include "lib/hostinfo.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/xml_util.h"

HOST_INFO::HOST_INFO() { clear_host_info(); }

void HOST_INFO::clear_host_info() {
    timezone = 0;
    domain_name[0] = '\0';
    spare_text[0] = '\0';
    ip_addr[0] = '\0';
    host_cpid[0] = '\0';
    p_ncpus = 0;
    p_vendor[0] = '\0';
    p_model[0] = '\0';
    p_features[0] = '\0';
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    os_name[0] = '\0';
    os_version[0] = '\0';
    virtualbox_version[0] = '\0';
}

// True when the tag in xp.item opens element `name`, as "<name>" or as
// "<name/>". Matching on the name before reading lets an element whose value
// is refused still be consumed as that element.
static bool is_element(const XML_PARSER& xp, const char* name) {
    size_t n = strlen(name);
    if (strncmp(xp.item, name, n) != 0) return false;
    return xp.item[n] == '\0' || (xp.item[n] == '/' && xp.item[n + 1] == '\0');
}

// Benchmark results are rates and sizes; a negative one is taken as its
// magnitude.
static void parse_benchmark(XML_PARSER& xp, const char* name, double& field) {
    if (xp.parse_double(name, field) && field < 0) field = -field;
}

int HOST_INFO::parse(XML_PARSER& xp, bool benchmarks_only) {
    struct TextField {
        const char* name;
        char* buf;
        int len;
    };
    const TextField texts[] = {
        {"domain_name", domain_name, sizeof(domain_name)},
        {"ip_addr", ip_addr, sizeof(ip_addr)},
        {"host_cpid", host_cpid, sizeof(host_cpid)},
        {"p_vendor", p_vendor, sizeof(p_vendor)},
        {"p_model", p_model, sizeof(p_model)},
        {"os_name", os_name, sizeof(os_name)},
        {"os_version", os_version, sizeof(os_version)},
        {"virtualbox_version", virtualbox_version, sizeof(virtualbox_version)},
    };
    struct DoubleField {
        const char* name;
        double* field;
    };
    const DoubleField doubles[] = {
        {"m_nbytes", &m_nbytes}, {"m_cache", &m_cache}, {"m_swap", &m_swap},
        {"d_total", &d_total},   {"d_free", &d_free},
    };

    while (!xp.get_tag()) {
        // Only tags count: a text that happens to read "/host_info" must not
        // end the element.
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/host_info")) return 0;

        if (is_element(xp, "p_fpops")) {
            parse_benchmark(xp, "p_fpops", p_fpops);
            continue;
        }
        if (is_element(xp, "p_iops")) {
            parse_benchmark(xp, "p_iops", p_iops);
            continue;
        }
        if (is_element(xp, "p_membw")) {
            parse_benchmark(xp, "p_membw", p_membw);
            continue;
        }
        if (is_element(xp, "p_calculated")) {
            xp.parse_double("p_calculated", p_calculated);
            continue;
        }
        if (is_element(xp, "p_vm_extensions_disabled")) {
            xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled);
            continue;
        }
        if (benchmarks_only) continue;

        if (is_element(xp, "timezone")) {
            xp.parse_int("timezone", timezone);
            continue;
        }
        if (is_element(xp, "p_ncpus")) {
            xp.parse_int("p_ncpus", p_ncpus);
            continue;
        }
        if (is_element(xp, "p_features")) {
            // A refused value leaves the field exactly as it was.
            if (xp.parse_str("p_features", p_features, sizeof(p_features))) {
                for (char* c = p_features; *c; c++) {
                    *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
                }
            }
            continue;
        }
        bool taken = false;
        for (const TextField& t : texts) {
            if (!is_element(xp, t.name)) continue;
            xp.parse_str(t.name, t.buf, t.len);
            taken = true;
            break;
        }
        if (taken) continue;
        for (const DoubleField& d : doubles) {
            if (!is_element(xp, d.name)) continue;
            xp.parse_double(d.name, *d.field);
            taken = true;
            break;
        }
        if (taken) continue;
        if (xp.match_tag("coprocs")) {
            // A damaged coprocessor block leaves what it could read; the rest
            // of the host description is still read.
            coprocs.parse(xp);
            continue;
        }
        // Anything else is passed over item by item.
    }
    return ERR_XML_SYNTAX;
}

int HOST_INFO::write(MIOFILE& out, bool include_net_info, bool include_coprocs) {
    // The vendor's buffer is larger than the others; a long escaped vendor
    // is cut at that size.
    char vendor[265], model[256], features[1024];
    char osname[256], osversion[256];
    xml_escape(p_vendor, vendor, sizeof(vendor));
    xml_escape(p_model, model, sizeof(model));
    xml_escape(p_features, features, sizeof(features));
    xml_escape(os_name, osname, sizeof(osname));
    xml_escape(os_version, osversion, sizeof(osversion));

    out.printf(
        "<host_info>\n"
        "    <timezone>%d</timezone>\n",
        timezone);
    if (include_net_info) {
        out.printf(
            "    <domain_name>%s</domain_name>\n"
            "    <ip_addr>%s</ip_addr>\n",
            domain_name, ip_addr);
    }
    out.printf(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        host_cpid, p_ncpus, vendor, model, features, p_fpops, p_iops, p_membw, p_calculated,
        p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap, d_total, d_free, osname,
        osversion);
    if (virtualbox_version[0]) {
        char vbox[256];
        xml_escape(virtualbox_version, vbox, sizeof(vbox));
        out.printf("    <virtualbox_version>%s</virtualbox_version>\n", vbox);
    }
    if (include_coprocs) {
        coprocs.write_xml(out, false);
    }
    out.printf("</host_info>\n");
    return 0;
}

// Converts the text right after `tag` in line. Returns true and stores the
// value only for a finite number that converted without a range error.
static bool benchmark_line_value(const char* line, const char* tag, double& field) {
    const char* p = strstr(line, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end;
    errno = 0;
    double v = strtod(p, &end);
    // Text that holds no number at all is refused too, rather than read as 0.
    if (end == p || errno != 0 || !std::isfinite(v)) return false;
    field = v;
    return true;
}

int HOST_INFO::parse_cpu_benchmarks(FILE* in) {
    if (!in) return 0;
    char buf[256];
    // The caller stands at the start line.
    if (!fgets(buf, sizeof(buf), in)) return 0;
    while (fgets(buf, sizeof(buf), in)) {
        if (strstr(buf, "<cpu_benchmarks>")) continue;
        if (strstr(buf, "</cpu_benchmarks>")) return 0;
        if (benchmark_line_value(buf, "<p_fpops>", p_fpops)) continue;
        if (benchmark_line_value(buf, "<p_iops>", p_iops)) continue;
        if (benchmark_line_value(buf, "<p_membw>", p_membw)) continue;
        if (benchmark_line_value(buf, "<p_calculated>", p_calculated)) continue;
        benchmark_line_value(buf, "<m_cache>", m_cache);
    }
    return 0;
}

int HOST_INFO::write_cpu_benchmarks(FILE* out) {
    if (!out) return 0;
    fprintf(out,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%f</p_fpops>\n"
            "    <p_iops>%f</p_iops>\n"
            "    <p_membw>%f</p_membw>\n"
            "    <p_calculated>%f</p_calculated>\n"
            "    <m_cache>%f</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}
