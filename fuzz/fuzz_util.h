// Small helpers shared by the fuzz targets: splitting one input into several
// texts, a scratch directory of the process's own, and whole-file writes.
#ifndef KALTO_FUZZ_FUZZ_UTIL_H
#define KALTO_FUZZ_FUZZ_UTIL_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fuzz {

// The input cut at NUL bytes into at most `n` texts; the last one takes the
// rest (its NUL bytes included, so a reader still sees them). Missing parts
// are empty.
inline std::vector<std::string> split(const uint8_t* data, size_t size, size_t n) {
    std::vector<std::string> parts;
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    while (parts.size() + 1 < n) {
        const char* z = static_cast<const char*>(memchr(p, 0, end - p));
        if (!z) break;
        parts.emplace_back(p, z);
        p = z + 1;
    }
    parts.emplace_back(p, end);
    while (parts.size() < n) parts.emplace_back();
    return parts;
}

// A directory made once per process under $TMPDIR (or /tmp) and removed when
// the process ends normally. Targets that touch files work only inside it.
inline const std::string& scratch_dir() {
    static std::string dir = [] {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kalto_fuzz_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) {
            perror("mkdtemp");
            abort();
        }
        return std::string(buf.data());
    }();
    static bool registered = [] {
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        return true;
    }();
    (void)registered;
    return dir;
}

// Writes `size` bytes to `path`, replacing it; aborts when that fails, since
// the target would then test something other than the input.
inline void write_file(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        abort();
    }
    if (size && fwrite(data, size, 1, f) != 1) abort();
    if (fclose(f)) abort();
}

// Enters the scratch directory (once).
inline void enter_scratch_dir() {
    static bool done = [] {
        if (chdir(scratch_dir().c_str())) {
            perror("chdir");
            abort();
        }
        return true;
    }();
    (void)done;
}

}  // namespace fuzz

#endif  // KALTO_FUZZ_FUZZ_UTIL_H
