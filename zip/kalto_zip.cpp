// The entry points of the archive interface: the request checked and handed
// to packing (zip/zip_pack.cpp) or unpacking (zip/zip_unpack.cpp), and one
// member read into memory.
#include "zip/kalto_zip.h"

#include <cstring>
#include <new>

#include "zip/zip_format.h"
#include "zip/zip_pack.h"
#include "zip/zip_unpack.h"

// Routes pack and unpack requests to zipimpl::pack and zipimpl::unpack and turns exceptions into
// result codes. The kalto_zip overloads funnel into one another: C strings become std::string, a
// single file becomes a one-entry list, and the form that takes a report makes the choice by mode.
// kalto_UnzipToMemory goes its own way: it walks the archive's directory with Archive::next and
// collects one member through a sink.
void kalto_zip_set_zip64_threshold(unsigned long long bytes) {
    zipimpl::set_zip64_threshold(bytes);
}

void kalto_zip_set_threads(unsigned n) { zipimpl::set_pack_workers(n); }

int kalto_zip(int mode, std::string zipfile, const std::vector<std::string>* files,
              ZipReport& report) {
    report = ZipReport();
    static const std::vector<std::string> none;
    const std::vector<std::string>& list = files ? *files : none;
    try {
        if (mode == KALTO_ZIP_PACK) {
            if (zipfile.empty()) return KALTO_ZIP_ERR_ARGS;
            return zipimpl::pack(zipfile, list, report);
        }
        // No file has the empty name.
        if (zipfile.empty()) return KALTO_ZIP_ERR_NO_ARCHIVE;
        // Only a list of exactly one entry names a target; with none, or with two and more, the
        // target passed on is the empty string.
        return zipimpl::unpack(zipfile, list.size() == 1 ? list[0] : std::string(), UnpackLimits(),
                               report);
    } catch (...) {
        // Memory ran out (the only exception the layers below let through).
        return KALTO_ZIP_ERR_RESOURCES;
    }
}

int kalto_unzip(const std::string& zipfile, const std::string& target, const UnpackLimits& limits,
                ZipReport& report) {
    report = ZipReport();
    try {
        if (zipfile.empty()) return KALTO_ZIP_ERR_NO_ARCHIVE;
        return zipimpl::unpack(zipfile, target, limits, report);
    } catch (...) {
        return KALTO_ZIP_ERR_RESOURCES;
    }
}

int kalto_zip(int mode, std::string zipfile, const std::vector<std::string>* files) {
    try {
        ZipReport report;
        return kalto_zip(mode, std::move(zipfile), files, report);
    } catch (...) {
        return KALTO_ZIP_ERR_RESOURCES;
    }
}

int kalto_zip(int mode, std::string zipfile, std::string file) {
    try {
        std::vector<std::string> list{std::move(file)};
        return kalto_zip(mode, std::move(zipfile), &list);
    } catch (...) {
        return KALTO_ZIP_ERR_RESOURCES;
    }
}

int kalto_zip(int mode, const char* zipfile, const char* file) {
    // Building a std::string from a null pointer is undefined, so null has to be sorted out before
    // the conversion.
    if (!zipfile) return KALTO_ZIP_ERR_ARGS;
    try {
        return kalto_zip(mode, std::string(zipfile), std::string(file ? file : ""));
    } catch (...) {
        return KALTO_ZIP_ERR_RESOURCES;
    }
}

int kalto_UnzipToMemory(char* zipfile, char* member, std::string& contents) {
    if (!zipfile || !member) return 0;
    try {
        zipimpl::Archive ar(zipfile);
        if (!ar.ok() || ar.open_directory()) return 0;
        zipimpl::Member m;
        int k;
        // Stops with k at 1 on the first exact match, at 0 when the directory ends, or at an error
        // code, so k alone tells whether m is the wanted member.
        while ((k = ar.next(m)) == 1 && m.name != member) {
        }
        if (k != 1 || !zipimpl::readable(m)) return 0;
        std::string out;
        bool cut = false;  // past the first NUL: read on only for the CRC check
        int r = ar.read(m, [&](const unsigned char* p, size_t n) {
            if (!cut) {
                // A piece "abc\0def" adds "abc"; later pieces add nothing.
                const void* z = memchr(p, 0, n);
                size_t keep = z ? static_cast<size_t>(static_cast<const unsigned char*>(z) - p) : n;
                out.append(reinterpret_cast<const char*>(p), keep);
                cut = z != nullptr;
            }
            return true;
        });
        if (r) return 0;
        // Swapped only after read has confirmed size and CRC, which keeps contents unchanged on
        // failure.
        contents.swap(out);
        return 1;
    } catch (...) {
        return 0;
    }
}
