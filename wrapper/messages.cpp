/*
 * Builds the message prefix and makes outside text fit on one line.
 */
#include "wrapper/messages.h"

#include "lib/str_util.h"

namespace wrapper {

const char* msg_prefix() {
    static char buf[256];
    return kalto_msg_prefix(buf, sizeof buf);
}

std::string value_start(const std::string& v) { return printable(v, 40); }

std::string printable(const std::string& v, size_t max) {
    std::string out;
    for (size_t i = 0; i < v.size() && i < max; ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and turn into '?'.
        unsigned char c = static_cast<unsigned char>(v[i]);
        out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    if (v.size() > max) out += "...";
    return out;
}

}  // namespace wrapper
