// The job check's reading of job.xml (kalto_client --check) on any text:
// it must end, and every problem it reports must point into the file.
//
// Input: the job file. Output patterns are compiled as the check compiles
// them; nothing is run and no file is touched.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/client/job_check_read.h"
#include "wrapper/globals.h"
#include "wrapper/job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    wrapper::reset_globals();
    client::CheckedJob job;
    client::CheckLog log;
    client::read_job_for_check(text, job, log);
    XmlPosition end = client::position_of(text, text.size());
    for (const client::CheckDiag& d : log.diags) {
        if (d.line < 1 || d.line > end.line || d.column < 1 || d.text.empty()) abort();
        if (d.line == end.line && d.column > end.column()) abort();
    }
    // A file the wrapper reads to its end has its root; one it can't read
    // always says why.
    if (!job.readable && log.errors() == 0) abort();
    // The grace is one the wrapper would take.
    if (!(job.kill_grace >= 0 && job.kill_grace <= wrapper::KILL_GRACE_MAX)) abort();
    for (const client::CheckedPattern& p : job.patterns) {
        if (p.text.size() > 255) abort();
    }
    return 0;
}
