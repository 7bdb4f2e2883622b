// Small file helpers shared by the client's modules: path joining, and
// writes that never follow a link an application may have left in the slot.
#ifndef KALTO_TOOLS_CLIENT_CLIENT_FILES_H
#define KALTO_TOOLS_CLIENT_CLIENT_FILES_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace client {

// "dir/name" (no doubled separator).
std::string join_path(const std::string& dir, const std::string& name);

// The canonical absolute path of an existing path, or "" when it cannot be
// resolved.
std::string absolute_path(const std::string& path);

// Creates (or truncates) the regular file `path` with `text` as its whole
// content and mode 0660. Whatever is at `path` (a file, or a symbolic link
// that could lead out of the directory) is removed first, and the new file
// is created exclusively without following links. Returns 0 or a negative
// ERR_ code.
int write_file_safely(const std::string& path, const std::string& text);

// The regular files (links to files included) directly inside `dir`, names
// sorted; names beginning with "." are left out. Directories and other
// entries are reported in `others`. Returns false when `dir` cannot be read.
bool list_directory(const std::string& dir, std::vector<std::string>& files,
                    std::vector<std::string>* others = nullptr);

// At most `max_bytes` of the start of file `path` in `out`; false (out
// cleared) when it cannot be read.
bool read_small_file(const std::string& path, std::string& out, size_t max_bytes = 65536);

// `text` safe to print on one line: valid UTF-8 characters are kept, every
// control character and every byte that is not part of a valid UTF-8
// character is shown as "?"; cut to `max_len` bytes at a character boundary
// ("..." appended when cut).
std::string printable(const std::string& text, size_t max_len = 200);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_CLIENT_FILES_H
