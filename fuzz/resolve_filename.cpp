// Logical file name resolution on a link file from the fuzzer: the name the
// runtime opens must be a terminated text within the buffer given.
//
// Input: one byte for the buffer size, then the link file's content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/filename.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int len = 1 + data[0] * 4;  // 1 .. 1021
    fuzz::write_file("input_file", data + 1, size - 1);

    char* buf = static_cast<char*>(malloc(len));
    if (!buf) abort();
    memset(buf, 'x', len);
    if (kalto_resolve_filename("input_file", buf, len) != 0) abort();
    if (!memchr(buf, 0, len)) abort();
    std::string s;
    if (kalto_resolve_filename_s("input_file", s) != 0) abort();
    free(buf);
    return 0;
}
