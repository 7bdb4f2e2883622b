// The project's own utilities, under the same name as one of the runtime's
// headers: the program must get this one for "lib/util.h", and the runtime's
// headers must never pick it up.
#pragma once

namespace counter {
inline const char* util_origin() { return "counter's own lib/util.h"; }
}  // namespace counter
