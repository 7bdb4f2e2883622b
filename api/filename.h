// Logical file names.
//
// The client leaves, under each logical name a program uses, either a
// symbolic link or a small link file naming the real file. A link file is a
// regular file whose first line holds "<soft_link>path</soft_link>"; only
// that first line (up to 511 characters) is read. These functions turn a
// logical name into the name to open. They never fail for a non-null name:
// anything that is not a link file (a symbolic link, a data file, a missing
// or unreadable file) resolves to the name itself.
//
// Threads: safe to call from any thread.

#ifndef KALTO_API_FILENAME_H
#define KALTO_API_FILENAME_H

#include <string>

// Stores the physical name of `virtual_name` in `physical_name`, a buffer of
// `len` bytes, cut to `len` - 1 characters and terminated. For a link file
// that is the text of its `soft_link` element with surrounding white space
// removed and XML escapes decoded; otherwise `virtual_name` itself.
// Returns 0; ERR_NULL (buffer untouched) when `virtual_name` or
// `physical_name` is null; ERR_BUFFER_OVERFLOW (buffer untouched) when `len`
// is below 1. `physical_name` may be the same buffer as `virtual_name`.
int kalto_resolve_filename(const char* virtual_name, char* physical_name, int len);

// The same into a string; a link text is cut to 1,023 characters. Returns 0,
// or ERR_NULL (string untouched) for a null `virtual_name`.
int kalto_resolve_filename_s(const char* virtual_name, std::string& physical_name);

#endif  // KALTO_API_FILENAME_H
