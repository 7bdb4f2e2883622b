// The one place where the regular-expression library prints.

#include <cstdio>

#include "regexp/regexp.h"

int re_report(const char* msg) {
    std::fprintf(stderr, "REGEXP ERROR: %s\n", msg ? msg : "");
    return 0;
}
