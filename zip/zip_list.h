// Reading an archive's directory without unpacking it: the members an
// unpack would write, with the permission bits it would give them.
//
// The listing walks the same directory the unpacker plans from and reads
// the mode bits by the same rule: a member made on a Unix host carries its
// permission bits (set-user and set-group bits dropped); any other member
// gets none, and an unpack creates its file with the default mode (never
// executable).
#ifndef KALTO_ZIP_ZIP_LIST_H
#define KALTO_ZIP_ZIP_LIST_H

#include <string>
#include <vector>

struct ZipListEntry {
    std::string name;  // as stored ("bin/tool", "data/")
    bool is_dir = false;
    bool is_link = false;
    bool has_mode = false;
    unsigned mode = 0;  // permission bits, when has_mode
    unsigned long long size = 0;
    std::string head;  // the first bytes of a file member, when asked for
};

// Lists the members of `zipfile`. For every file member whose name is in
// `heads`, the first `head_bytes` bytes of its data are read into `head`.
// Returns 0, KALTO_ZIP_ERR_NO_ARCHIVE, KALTO_ZIP_ERR_BAD_ARCHIVE, or the
// code an unpack would refuse the archive with before writing (an unsafe
// member name or link, members sharing their data; limits aside), with
// `reason` saying why ("member "../x" refused: its path has ..."). Writes
// nothing.
int kalto_zip_list(const std::string& zipfile, std::vector<ZipListEntry>& out,
                   const std::vector<std::string>& heads, size_t head_bytes, std::string& reason);

#endif  // KALTO_ZIP_ZIP_LIST_H
