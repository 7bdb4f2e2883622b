// Resolution of logical file names through link files.

#include "api/filename.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/filesys.h"
#include "lib/xml_util.h"

namespace {

// Longest first line of a link file that is looked at, terminator included.
constexpr int LINK_LINE_SIZE = 512;

// Reads the first line of `name` into `line` when `name` is a regular file
// (not a symbolic link, which the system follows itself). False when there
// is no such file or no line could be read.
bool read_link_line(const char* name, char (&line)[LINK_LINE_SIZE]) {
    if (is_symlink(name)) return false;
    // Opening anything else (a FIFO, a device) could block or read forever;
    // the open itself refuses them too, since the name may change hands
    // between the look and the open.
    if (!is_file(name)) return false;
    FdGuard fd(open_slot_file_read(name));
    if (fd.get() < 0) return false;
    FilePtr f(fdopen(fd.get(), "r"));
    if (!f) return false;
    fd.release();
    if (!fgets(line, LINK_LINE_SIZE, f.get())) return false;
    return strstr(line, "<soft_link>") != nullptr;
}

}  // namespace

int kalto_resolve_filename(const char* virtual_name, char* physical_name, int len) {
    if (!virtual_name || !physical_name) return ERR_NULL;
    if (len < 1) return ERR_BUFFER_OVERFLOW;
    // The caller may pass one buffer for both names.
    std::string name(virtual_name);
    snprintf(physical_name, static_cast<size_t>(len), "%s", name.c_str());
    char line[LINK_LINE_SIZE];
    if (read_link_line(name.c_str(), line)) parse_str(line, "<soft_link>", physical_name, len);
    return 0;
}

int kalto_resolve_filename_s(const char* virtual_name, std::string& physical_name) {
    if (!virtual_name) return ERR_NULL;
    std::string name(virtual_name);
    physical_name = name;
    char line[LINK_LINE_SIZE];
    if (read_link_line(name.c_str(), line)) parse_str(line, "<soft_link>", physical_name);
    return 0;
}
