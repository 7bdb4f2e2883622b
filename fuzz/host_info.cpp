// HOST_INFO::parse (whole, or the benchmarks only) and the record written
// back out; the line reader of a cpu_benchmarks block; PROXY_INFO::parse and
// parse_config, the other record the client nests in the init data.
//
// Input: one byte choosing the reader, then the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/hostinfo.h"
#include "lib/mfile.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/proxy_info.h"

namespace {

bool find_start(XML_PARSER& xp, const char* name) {
    while (!xp.get_tag()) {
        if (xp.item_is_tag && xp.match_tag(name)) return true;
    }
    return false;
}

template <size_t N>
void check_terminated(const char (&field)[N]) {
    if (!memchr(field, 0, N)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    MFILE out;
    MIOFILE mo;
    mo.init_mfile(&out);
    // The record is large (it holds the coprocessor set); one per process.
    static HOST_INFO* host = new HOST_INFO;

    switch (data[0] % 4) {
        case 0:
        case 1: {
            host->clear_host_info();
            host->coprocs.clear();
            if (!find_start(xp, "host_info")) return 0;
            host->parse(xp, data[0] % 4 == 1);
            check_terminated(host->domain_name);
            check_terminated(host->ip_addr);
            check_terminated(host->host_cpid);
            check_terminated(host->p_vendor);
            check_terminated(host->p_model);
            check_terminated(host->p_features);
            check_terminated(host->os_name);
            check_terminated(host->os_version);
            check_terminated(host->virtualbox_version);
            host->write(mo, true, true);
            break;
        }
        case 2: {
            if (text.empty()) return 0;
            FILE* f = fmemopen(text.data(), text.size(), "r");
            if (!f) abort();
            host->clear_host_info();
            host->parse_cpu_benchmarks(f);
            fclose(f);
            char* buf = nullptr;
            size_t len = 0;
            FILE* w = open_memstream(&buf, &len);
            if (!w) abort();
            host->write_cpu_benchmarks(w);
            fclose(w);
            free(buf);
            break;
        }
        default: {
            PROXY_INFO pi;
            if (!find_start(xp, "proxy_info")) return 0;
            if (data[0] & 0x10) {
                pi.parse_config(xp);
            } else {
                pi.parse(xp);
            }
            pi.write(mo);
            break;
        }
    }
    return 0;
}
