// Packing: a new archive of listed files, each under its bare name,
// deflated; files that fit in memory compressed ahead whole on worker
// threads, larger ones in chunks side by side, while the members are
// written strictly in list order.
//
// Internal to the archive interface (see zip/kalto_zip.h for the promises).
#ifndef KALTO_ZIP_ZIP_PACK_H
#define KALTO_ZIP_ZIP_PACK_H

#include <string>
#include <vector>

#include "zip/kalto_zip.h"

namespace zipimpl {

// Writes the archive `zipfile` holding the regular files of `files`; an
// existing file of that name is deleted first. Entries that are not regular
// files when they are packed are left out and noted in `report`; on failure
// no archive is left and `report` says why. Returns 0 or a KALTO_ZIP_ERR_
// code.
int pack(const std::string& zipfile, const std::vector<std::string>& files, ZipReport& report);

// Files of at least this many bytes become ZIP64 members.
void set_zip64_threshold(unsigned long long bytes);

// Packing uses up to `n` threads (the cores the job may use); 0, the
// default, means the host's processors.
void set_pack_workers(unsigned n);

// The compression levels (1 to 12; anything else restores the default) of
// members deflated whole: of those larger than 1 MiB, and of the others.
// For measuring levels against each other.
void set_whole_level(int level);
void set_small_level(int level);

}  // namespace zipimpl

#endif  // KALTO_ZIP_ZIP_PACK_H
