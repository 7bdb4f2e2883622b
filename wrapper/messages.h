// Pieces of the wrapper's one-line messages on standard error.
//
// Threads: meant for the wrapper's main thread, like the rest of the
// wrapper; msg_prefix keeps its text in a static buffer.

#ifndef KALTO_WRAPPER_MESSAGES_H
#define KALTO_WRAPPER_MESSAGES_H

#include <string>

namespace wrapper {

// The "HH:MM:SS (pid):" prefix of a message line, for the moment of the
// call. The text lives in a static buffer that the next call overwrites.
const char* msg_prefix();

// The start of an outside value for a one-line message: at most its first
// 40 bytes, each control character (below 0x20, and 0x7f) shown as '?',
// followed by "..." when the value is longer.
std::string value_start(const std::string& v);

// `v` for a one-line message: at most its first `max` bytes, control
// characters shown as '?', "..." added when it is longer.
std::string printable(const std::string& v, size_t max);

}  // namespace wrapper

#endif  // KALTO_WRAPPER_MESSAGES_H
