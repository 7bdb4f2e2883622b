// Unpacking: every member of an archive extracted with its stored path into
// a target directory, never outside it.
//
// Internal to the archive interface (see zip/kalto_zip.h for the promises).
#ifndef KALTO_ZIP_ZIP_UNPACK_H
#define KALTO_ZIP_ZIP_UNPACK_H

#include <string>

#include "zip/kalto_zip.h"

namespace zipimpl {

// Extracts `zipfile` into `target` ("" for the working directory) within
// `limits`. Returns 0 or a KALTO_ZIP_ERR_ code; on failure `report` names
// the member and says why, and the target is as it was.
int unpack(const std::string& zipfile, const std::string& target, const UnpackLimits& limits,
           ZipReport& report);

}  // namespace zipimpl

#endif  // KALTO_ZIP_ZIP_UNPACK_H
