// GLOBAL_PREFS::parse over a preferences text, with and without a venue,
// and the record written back out.
//
// Input: one byte choosing the venue ("" for none, else "home", "work",
// "school" or a name taken from the input up to its first NUL byte), then
// the preferences text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "lib/error_numbers.h"
#include "lib/mfile.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const venues[] = {"", "home", "work", "school"};
    std::string venue;
    std::string text;
    if (data[0] % 5 == 4) {
        auto parts = fuzz::split(data + 1, size - 1, 2);
        venue = parts[0];
        text = parts[1];
    } else {
        venue = venues[data[0] % 5];
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }

    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool found_venue = false;
    int r = prefs.parse(xp, venue.c_str(), found_venue, mask);
    if (r != 0 && r != ERR_XML_SYNTAX) abort();

    MFILE out;
    MIOFILE mo;
    mo.init_mfile(&out);
    prefs.write(mo);
    prefs.write_subset(mo, mask);
    return 0;
}
