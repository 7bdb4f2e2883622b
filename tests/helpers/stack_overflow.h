// Recursion that ends only when the stack is used up, for the helpers that
// show the crash report after a stack overflow.

#ifndef KALTO_TESTS_HELPERS_STACK_OVERFLOW_H
#define KALTO_TESTS_HELPERS_STACK_OVERFLOW_H

#include <climits>

namespace stack_overflow {

// A limit the compiler cannot see keeps it from calling the recursion
// endless (and from turning it into a loop).
inline volatile int recursion_limit = INT_MAX;

__attribute__((noinline)) inline int recurse(int depth) {
    volatile char pad[256];
    pad[0] = static_cast<char>(depth);
    if (depth == recursion_limit) return 0;
    return recurse(depth + 1) + pad[0];
}

}  // namespace stack_overflow

#endif  // KALTO_TESTS_HELPERS_STACK_OVERFLOW_H
