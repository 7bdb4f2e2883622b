// parse_job_file on a job.xml from the fuzzer, in a slot directory of the
// target's own, with the wrapper's globals reset before every input.
//
// Input: one byte for $NTHREADS (1..256) and one for whether the init data
// names a project directory, then the job file.
//
// Two kinds of input are passed over, because what they do is the job
// runner's documented way out rather than reading:
//  - an output pattern that does not compile ends the process with status 1;
//    a first pass over the same input with the same readers finds those;
//  - a job.xml that is itself a link file names another file to read, which
//    can be anything on the host (a device that never ends, a terminal).
//    Link files are fuzzed by resolve_filename instead.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "regexp/regexp.h"
#include "wrapper/globals.h"
#include "wrapper/job.h"
#include "wrapper/task.h"

namespace {

// The zip_output reader of job.cpp without its exit: true when every
// `filename` compiles.
bool zip_output_patterns_compile(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.item_is_tag && xp.match_tag("/zip_output")) return true;
        std::string name;
        if (xp.item_is_tag && xp.parse_string("zipfilename", name)) continue;
        char pattern[256];
        if (xp.item_is_tag && xp.parse_str("filename", pattern, sizeof pattern)) {
            tag_regexp* re = nullptr;
            if (re_comp_w(&re, pattern)) return false;
            re_free(re);
        }
    }
    return true;
}

// Walks the file the way parse_job_file does, so that its item stream is the
// same, and reports whether any output pattern would end the process.
bool all_patterns_compile(const std::string& text) {
    if (text.empty()) return true;
    // Read as a stream, as parse_job_file reads, so NUL bytes count alike.
    std::string copy = text;
    FILE* f = fmemopen(copy.data(), copy.size(), "r");
    if (!f) abort();
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    // The job reader ends its input at the first NUL byte.
    xp.stop_at_nul = true;
    if (!xp.parse_start("job_desc")) {
        fclose(f);
        return true;
    }
    int task_number = 0;
    bool ok = true;
    while (ok && !xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/job_desc")) break;
        if (xp.match_tag("task")) {
            wrapper::TASK task;
            int r = task.parse(xp, ++task_number);
            if (r != 0 && r != ERR_XML_SYNTAX) break;
            continue;
        }
        if (xp.match_tag("unzip_input")) {
            (void)wrapper::parse_unzip_input(xp);
            continue;
        }
        if (xp.match_tag("zip_output")) ok = zip_output_patterns_compile(xp);
    }
    fclose(f);
    wrapper::reset_globals();
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    if (text.find("<soft_link>") != std::string::npos) return 0;

    wrapper::reset_globals();
    wrapper::nthreads = 1 + data[0];
    auto set_project_dir = [&] {
        if (data[1] & 1)
            snprintf(wrapper::aid.project_dir, sizeof wrapper::aid.project_dir, "%s",
                     "/var/lib/client/projects/proj.example_$NTHREADS");
    };
    set_project_dir();
    if (!all_patterns_compile(text)) return 0;
    wrapper::nthreads = 1 + data[0];
    set_project_dir();

    fuzz::write_file("job.xml", text.data(), text.size());
    int r = wrapper::parse_job_file();
    if (r != 0 && r != ERR_XML_SYNTAX && r != ERR_BUFFER_OVERFLOW) abort();
    // Whatever was read must respect the job runner's limits.
    for (const auto* list : {&wrapper::tasks, &wrapper::daemons}) {
        for (const wrapper::TASK& t : *list) {
            if (t.exec_dir.size() >= wrapper::MACRO_BUF_LEN) abort();
            if (t.command_line.size() >= wrapper::MACRO_BUF_LEN) abort();
            for (const auto& e : t.env_vars) {
                if (e.size() >= wrapper::MACRO_BUF_LEN) abort();
            }
        }
    }
    for (tag_regexp* re : wrapper::zip_patterns) {
        if (!re) abort();
    }
    wrapper::reset_globals();
    return 0;
}
