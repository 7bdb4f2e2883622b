// The coprocessor readers: COPROCS::parse and the records it nests, each
// read from the element's children and written back out, with the summary
// and description texts built from what was read.
//
// Input: one byte choosing the reader, then the text. Reader 0 is the whole
// set as the client sends it (the text may begin with "<coprocs>").
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/coproc.h"
#include "lib/mfile.h"
#include "lib/miofile.h"
#include "lib/parse.h"

namespace {

// Passes over everything before the start tag `name`, as the record readers
// that nest these do. False when the input ends first.
bool find_start(XML_PARSER& xp, const char* name) {
    while (!xp.get_tag()) {
        if (xp.item_is_tag && xp.match_tag(name)) return true;
    }
    return false;
}

void check_desc(const char* buf) {
    if (!memchr(buf, 0, COPROC_DESC_LEN)) abort();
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
    char desc[COPROC_DESC_LEN];

    switch (data[0] % 8) {
        case 0: {
            // The set is large; keep one per process.
            static COPROCS* c = new COPROCS;
            if (!find_start(xp, "coprocs")) return 0;
            c->parse(xp);
            if (c->resource_count < 1 || c->resource_count > COPROCS_MAX_ENTRIES) abort();
            c->write_xml(mo, false);
            c->write_xml(mo, true);
            char summary[256];
            c->summary_string(summary, sizeof summary);
            if (!memchr(summary, 0, sizeof summary)) abort();
            break;
        }
        case 1: {
            static COPROC_NVIDIA* g = new COPROC_NVIDIA;
            if (!find_start(xp, "coproc_cuda")) return 0;
            g->parse(xp);
            g->write_xml(mo, false);
            g->write_xml(mo, true);
            g->description(desc);
            check_desc(desc);
            break;
        }
        case 2: {
            static COPROC_ATI* g = new COPROC_ATI;
            if (!find_start(xp, "coproc_ati")) return 0;
            g->parse(xp);
            g->write_xml(mo, false);
            g->write_xml(mo, true);
            g->description(desc);
            check_desc(desc);
            break;
        }
        case 3: {
            static COPROC_INTEL* g = new COPROC_INTEL;
            if (!find_start(xp, "coproc_intel_gpu")) return 0;
            g->parse(xp);
            g->write_xml(mo, false);
            g->write_xml(mo, true);
            break;
        }
        case 4: {
            static COPROC* g = new COPROC;
            if (!find_start(xp, "coproc")) return 0;
            g->parse(xp);
            g->write_xml(mo);
            g->write_request(mo);
            break;
        }
        case 5: {
            COPROC_REQ req;
            if (!find_start(xp, "coproc")) return 0;
            req.parse(xp);
            if (!memchr(req.type, 0, sizeof req.type)) abort();
            break;
        }
        case 6: {
            static OPENCL_DEVICE_PROP* p = new OPENCL_DEVICE_PROP;
            p->clear();
            if (!find_start(xp, "coproc_opencl")) return 0;
            p->parse(xp);
            p->get_device_version_int();
            p->write_xml(mo);
            p->description(desc, "NVIDIA");
            check_desc(desc);
            break;
        }
        default: {
            PCI_INFO pci;
            if (!find_start(xp, "pci_info")) return 0;
            pci.parse(xp);
            pci.write(mo);
            break;
        }
    }
    return 0;
}
