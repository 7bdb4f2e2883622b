// Allocation for the regular-expression library. Every block the library
// hands out or uses internally comes from here, so a caller can release a
// compiled expression or a substitution buffer with the matching call.

#include <cstdlib>

#include "regexp/regexp.h"

void* re_malloc(size_t size) { return std::malloc(size); }

void re_cfree(void* block) { std::free(block); }
