// Unpacking: every member of an archive extracted with its stored path into
// a target directory, never outside it.
//
// Internal to the archive interface (see zip/kalto_zip.h for the promises).
#ifndef KALTO_ZIP_ZIP_UNPACK_H
#define KALTO_ZIP_ZIP_UNPACK_H

#include <cstdint>
#include <string>

#include "zip/kalto_zip.h"

namespace zipimpl {

// A deflated member whose compressed and inflated sizes are both at most
// this many bytes is read whole and inflated in one call, which is much
// faster than inflating it piece by piece; a larger one streams through
// small buffers. The bound caps what one member can make an unpack hold
// (its two buffers, kept for the next member, at most 128 MiB together)
// whatever the archive declares: that much is fine on any host that runs a
// job, and members past it are rare enough that their slower path does not
// show.
constexpr uint64_t WHOLE_MEMBER_MAX = 64ULL << 20;

// No DEFLATE stream inflates to more than about 1,032 times its size (a
// 258-byte match coded in two bits). A member that declares more is
// damaged; it streams, so that its claim is never worth a buffer.
constexpr uint64_t MAX_DEFLATE_RATIO = 1032;

// Whether a member of this compression method and these declared sizes is
// inflated whole (else it is read as a stream).
bool inflated_whole(unsigned method, uint64_t csize, uint64_t usize);

// Extracts `zipfile` into `target` ("" for the working directory) within
// `limits`. Returns 0 or a KALTO_ZIP_ERR_ code; on failure `report` names
// the member and says why, and the target is as it was.
int unpack(const std::string& zipfile, const std::string& target, const UnpackLimits& limits,
           ZipReport& report);

// What unpack() would refuse `zipfile` for before writing anything, limits
// aside (unsafe names and link targets, members that share or overlap
// their data, a damaged directory): 0 or its code, with `report` naming
// the member and saying why. Writes nothing.
int plan_unpack(const std::string& zipfile, ZipReport& report);

}  // namespace zipimpl

#endif  // KALTO_ZIP_ZIP_UNPACK_H
