// parse_command_line on a command-line text: every word must lie inside the
// text and be terminated there, and the word list must fit the room the
// function promises to need.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/str_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The text is what a job file or the client gives, a terminated string.
    std::vector<char> text(data, data + size);
    text.push_back(0);
    size_t n = strlen(text.data());
    // Exactly the promised room, on the heap so that ASan sees a write past it.
    size_t room = n / 2 + 2;
    char** argv = static_cast<char**>(malloc(room * sizeof(char*)));
    if (!argv) abort();
    parse_command_line(text.data(), argv);
    const char* begin = text.data();
    const char* end = begin + text.size();
    size_t i = 0;
    for (; i < room && argv[i]; i++) {
        if (argv[i] < begin || argv[i] >= end) abort();
        if (!memchr(argv[i], 0, end - argv[i])) abort();
    }
    if (i == room) abort();
    free(argv);
    return 0;
}
