// Unpacking an archive from the fuzzer with the archive interface, into a
// target directory inside a scratch tree, then reading one member into
// memory.
//
// After each unpack the whole scratch tree is walked: anything that appeared
// outside the target directory (the canary directories beside it and above
// it must stay empty), a symbolic link in the target that leads out of it,
// or a set-user or set-group bit taken from the archive aborts the run.
//
// Mutated members nearly always fail their CRC check, which would keep the
// fuzzer away from what is done with member data (link targets above all).
// So half of the mutations are followed by putting right the CRC and sizes
// of every stored member, in its local header and its directory entry.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "fuzz/fuzz_util.h"
#include "zip/kalto_zip.h"

namespace fs = std::filesystem;

namespace {

struct Layout {
    fs::path root;                // scratch/t
    fs::path work;                // scratch/t/a/work: holds the archive and the target
    fs::path archive;             // scratch/t/a/work/in.zip
    fs::path target;              // scratch/t/a/work/out
    std::set<fs::path> expected;  // everything that may exist outside target
};

const Layout& layout() {
    static Layout l = [] {
        Layout l;
        l.root = fs::path(fuzz::scratch_dir()) / "t";
        l.work = l.root / "a" / "work";
        l.archive = l.work / "in.zip";
        l.target = l.work / "out";
        for (const fs::path& d : {l.root / "canary", l.root / "a", l.root / "a" / "canary", l.work,
                                  l.work / "canary"}) {
            fs::create_directories(d);
            l.expected.insert(d);
        }
        l.expected.insert(l.archive);
        // Anything written relative to the working directory lands in a
        // canary and is caught too.
        if (chdir((l.work / "canary").c_str())) abort();
        return l;
    }();
    return l;
}

[[noreturn]] void escaped(const fs::path& p, const char* why) {
    fprintf(stderr, "unzip: %s: %s\n", why, p.c_str());
    abort();
}

bool inside(const fs::path& p, const fs::path& dir) {
    auto pi = p.begin();
    for (auto di = dir.begin(); di != dir.end(); ++di, ++pi) {
        if (pi == p.end() || *pi != *di) return false;
    }
    return true;
}

void check_tree(const Layout& l) {
    std::error_code ec;
    const fs::path real_target = fs::canonical(l.target, ec);
    for (fs::recursive_directory_iterator it(l.root, fs::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        if (inside(p, l.target)) {
            struct stat st;
            if (lstat(p.c_str(), &st)) continue;
            if (st.st_mode & (S_ISUID | S_ISGID)) escaped(p, "set-id bit restored");
            if (S_ISLNK(st.st_mode)) {
                std::error_code e2;
                fs::path dest = fs::weakly_canonical(p.parent_path() / fs::read_symlink(p, e2), e2);
                if (!e2 && !real_target.empty() && !inside(dest, real_target))
                    escaped(p, "link leads out of the target");
            }
            continue;
        }
        if (p == l.target) continue;
        if (!l.expected.count(p)) escaped(p, "written outside the target");
    }
    if (ec) {
        fprintf(stderr, "unzip: walking the scratch tree: %s\n", ec.message().c_str());
        abort();
    }
}

// Makes everything under the target removable (an archive may restore
// read-only directories), then removes it. Links are not followed.
void clear_target(const Layout& l) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(l.target, ec))) return;
    for (fs::recursive_directory_iterator it(l.target, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_symlink(ec)) continue;
        chmod(it->path().c_str(), 0700);
    }
    chmod(l.target.c_str(), 0700);
    fs::remove_all(l.target, ec);
    if (ec || fs::exists(fs::symlink_status(l.target))) {
        fprintf(stderr, "unzip: can't clear the target: %s\n", ec.message().c_str());
        abort();
    }
}

// Name of the first local header's member, if the input has one.
std::string first_member_name(const uint8_t* data, size_t size) {
    if (size < 30 || memcmp(data, "PK\3\4", 4)) return "";
    size_t n = data[26] | (data[27] << 8);
    if (30 + n > size) return "";
    return std::string(reinterpret_cast<const char*>(data + 30), n);
}

uint32_t get16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t get32(const uint8_t* p) { return get16(p) | (get16(p + 2) << 16); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Sets the CRC and both sizes of every stored member whose local header and
// data lie inside the input, in the local header and in each directory entry
// that points at it.
void fix_stored_members(uint8_t* data, size_t size) {
    for (size_t o = 0; o + 30 <= size; o++) {
        if (memcmp(data + o, "PK\3\4", 4) != 0 || get16(data + o + 8) != 0) continue;
        size_t csize = get32(data + o + 18);
        size_t start = o + 30 + get16(data + o + 26) + get16(data + o + 28);
        if (start > size || csize > size - start) continue;
        uint32_t crc = static_cast<uint32_t>(crc32(0L, data + start, static_cast<uInt>(csize)));
        put32(data + o + 14, crc);
        put32(data + o + 22, static_cast<uint32_t>(csize));
        for (size_t c = 0; c + 46 <= size; c++) {
            if (memcmp(data + c, "PK\1\2", 4) != 0 || get32(data + c + 42) != o) continue;
            put32(data + c + 16, crc);
            put32(data + c + 20, static_cast<uint32_t>(csize));
            put32(data + c + 24, static_cast<uint32_t>(csize));
        }
    }
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    if (seed & 1) fix_stored_members(data, size);
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Layout& l = layout();
    fuzz::write_file(l.archive, data, size);
    int r = kalto_zip(KALTO_ZIP_UNPACK, l.archive.string(), l.target.string());
    if (r != 0 && (r < KALTO_ZIP_ERR_NO_ARCHIVE || r > KALTO_ZIP_ERR_RESOURCES)) abort();
    check_tree(l);
    clear_target(l);

    std::string name = first_member_name(data, size);
    if (!name.empty() && name.find('\0') == std::string::npos) {
        std::string contents;
        std::string zipfile = l.archive.string();
        kalto_UnzipToMemory(zipfile.data(), name.data(), contents);
        if (contents.find('\0') != std::string::npos) abort();
    }
    return 0;
}
