// Packing and unpacking over minizip and zlib.
//
// Packing deflates each file with zlib itself and hands the raw stream to
// minizip, which writes the ZIP container. Doing the deflate here lets
// several files be compressed at once on separate threads while the archive
// is still written strictly in list order.
//
// Unpacking walks the archive twice: first over the central directory only,
// refusing the whole archive before anything is written when a member's name
// or link target is unsafe or the member can't be read; then member by member, creating every path
// component relative to an open directory descriptor so that a symbolic link on the way is noticed
// and followed only when it stays inside the target.
#include "zip/kalto_zip.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include "lib/file_guard.h"

namespace {

// --- small owners ---------------------------------------------------------

class ZipWriter {
  public:
    explicit ZipWriter(const char* path) : zf_(zipOpen64(path, APPEND_STATUS_CREATE)) {}
    ~ZipWriter() {
        if (zf_) zipClose(zf_, nullptr);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    zipFile get() const { return zf_; }
    // Writes the central directory; false when that fails.
    bool close() {
        zipFile zf = zf_;
        zf_ = nullptr;
        return zf && zipClose(zf, nullptr) == ZIP_OK;
    }

  private:
    zipFile zf_;
};

class ZipReader {
  public:
    explicit ZipReader(const char* path) : uf_(unzOpen64(path)) {}
    ~ZipReader() {
        if (uf_) unzClose(uf_);
    }
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;
    unzFile get() const { return uf_; }

  private:
    unzFile uf_;
};

// Closes the current member of an archive on every path out.
class MemberReader {
  public:
    explicit MemberReader(unzFile uf) : uf_(uf), open_(unzOpenCurrentFile(uf) == UNZ_OK) {}
    ~MemberReader() {
        if (open_) unzCloseCurrentFile(uf_);
    }
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;
    bool ok() const { return open_; }
    int read(void* buf, unsigned len) { return unzReadCurrentFile(uf_, buf, len); }
    // False when the data read does not match the stored CRC.
    bool close() {
        open_ = false;
        return unzCloseCurrentFile(uf_) == UNZ_OK;
    }

  private:
    unzFile uf_;
    bool open_;
};

constexpr size_t IO_CHUNK = 256 * 1024;

// The archive format's 32-bit size fields end at 0xFFFFFFFF. Data that does
// not compress grows by a few bytes per deflate block, so a member is given
// the ZIP64 fields well before its file reaches that size.
constexpr unsigned long long DEFAULT_ZIP64_THRESHOLD = 0xF0000000ULL;
std::atomic<unsigned long long> zip64_threshold{DEFAULT_ZIP64_THRESHOLD};

// "Version made by": the host byte 3 says that the upper half of the
// external attributes holds a Unix mode.
constexpr unsigned HOST_UNIX = 3;
// General purpose flag bit 11: the name is UTF-8.
constexpr unsigned FLAG_UTF8 = 0x800;
// Extra field of the extended timestamp: modification time in Unix seconds.
constexpr unsigned EXTRA_TIMESTAMP = 0x5455;

// Reads up to n bytes; fewer only at end of file. -1 on error.
ssize_t read_full(int fd, unsigned char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Little-endian fields of the archive format.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) {
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

bool pread_full(int fd, void* buf, size_t n, uint64_t off) {
    unsigned char* p = static_cast<unsigned char*>(buf);
    while (n) {
        if (off > static_cast<uint64_t>(INT64_MAX)) return false;
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

// --- time ----------------------------------------------------------------

// MS-DOS date and time of a Unix time, in local time, to the two seconds the
// format holds; clamped to the years 1980..2107 the field can express.
uLong dos_date(time_t t) {
    struct tm tm;
    if (!localtime_r(&t, &tm)) return (1u << 21) | (1u << 16);  // 1980-01-01
    int year = tm.tm_year + 1900;
    if (year < 1980) return (1u << 21) | (1u << 16);
    if (year > 2107) {
        return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    }
    return (static_cast<uLong>(year - 1980) << 25) | (static_cast<uLong>(tm.tm_mon + 1) << 21) |
           (static_cast<uLong>(tm.tm_mday) << 16) | (static_cast<uLong>(tm.tm_hour) << 11) |
           (static_cast<uLong>(tm.tm_min) << 5) | (static_cast<uLong>(tm.tm_sec / 2));
}

time_t from_dos_date(uLong d) {
    struct tm tm {};
    tm.tm_year = static_cast<int>((d >> 25) & 0x7f) + 80;
    tm.tm_mon = static_cast<int>((d >> 21) & 0x0f) - 1;
    tm.tm_mday = static_cast<int>((d >> 16) & 0x1f);
    tm.tm_hour = static_cast<int>((d >> 11) & 0x1f);
    tm.tm_min = static_cast<int>((d >> 5) & 0x3f);
    tm.tm_sec = static_cast<int>(d & 0x1f) * 2;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// The modification time of an extended-timestamp block in a (central)
// extra field, if there is one.
bool extra_mtime(const unsigned char* p, size_t n, time_t& out) {
    size_t i = 0;
    while (i + 4 <= n) {
        unsigned tag = p[i] | (p[i + 1] << 8);
        size_t len = p[i + 2] | (p[i + 3] << 8);
        i += 4;
        if (len > n - i) return false;
        if (tag == EXTRA_TIMESTAMP && len >= 5 && (p[i] & 1)) {
            uint32_t v = static_cast<uint32_t>(p[i + 1]) | (static_cast<uint32_t>(p[i + 2]) << 8) |
                         (static_cast<uint32_t>(p[i + 3]) << 16) |
                         (static_cast<uint32_t>(p[i + 4]) << 24);
            out = static_cast<time_t>(static_cast<int32_t>(v));
            return true;
        }
        i += len;
    }
    return false;
}

// --- packing ---------------------------------------------------------------

struct PackEntry {
    std::string path;
    std::string name;         // bare name stored in the archive
    unsigned long long size;  // when the list was checked
};

bool valid_utf8(const std::string& s, bool& non_ascii) {
    non_ascii = false;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        non_ascii = true;
        size_t n;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const uint32_t min_cp[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Regular files of the list with their bare names; directories and special
// files are passed over.
int collect_pack_entries(const std::vector<std::string>& files, std::vector<PackEntry>& out) {
    std::unordered_set<std::string> names;
    for (const std::string& p : files) {
        struct stat st;
        if (p.empty() || ::stat(p.c_str(), &st) != 0) return KALTO_ZIP_ERR_READ;
        if (!S_ISREG(st.st_mode)) continue;
        size_t slash = p.find_last_of('/');
        std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
        if (!names.insert(name).second) return KALTO_ZIP_ERR_DUPLICATE_NAME;
        out.push_back({p, std::move(name), static_cast<unsigned long long>(st.st_size)});
    }
    return out.empty() ? KALTO_ZIP_ERR_NOTHING_TO_PACK : 0;
}

// One file deflated: its status at opening, its CRC and sizes, and (when it
// was compressed ahead on a worker) the raw deflate stream.
struct Compressed {
    int result = 0;
    struct stat st {};
    uLong crc = 0;
    unsigned long long in_size = 0;
    std::string data;
};

// Deflates the open file fd (raw stream, level 9) and passes every piece of
// output to sink(const unsigned char*, size_t) -> bool.
template <class Sink>
int deflate_file(int fd, Compressed& c, Sink&& sink) {
    z_stream zs{};
    if (deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return KALTO_ZIP_ERR_RESOURCES;
    }
    std::unique_ptr<unsigned char[]> in(new (std::nothrow) unsigned char[IO_CHUNK]);
    std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[IO_CHUNK]);
    if (!in || !out) {
        deflateEnd(&zs);
        return KALTO_ZIP_ERR_RESOURCES;
    }
    int result = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    unsigned long long total = 0;
    for (;;) {
        ssize_t n = read_full(fd, in.get(), IO_CHUNK);
        if (n < 0) {
            result = KALTO_ZIP_ERR_READ;
            break;
        }
        crc = crc32(crc, in.get(), static_cast<uInt>(n));
        total += static_cast<unsigned long long>(n);
        bool last = static_cast<size_t>(n) < IO_CHUNK;
        zs.next_in = in.get();
        zs.avail_in = static_cast<uInt>(n);
        int flush = last ? Z_FINISH : Z_NO_FLUSH;
        int zr;
        do {
            zs.next_out = out.get();
            zs.avail_out = static_cast<uInt>(IO_CHUNK);
            zr = deflate(&zs, flush);
            if (zr == Z_STREAM_ERROR) {
                result = KALTO_ZIP_ERR_RESOURCES;
                break;
            }
            size_t have = IO_CHUNK - zs.avail_out;
            if (have && !sink(out.get(), have)) {
                result = KALTO_ZIP_ERR_WRITE;
                break;
            }
        } while (zs.avail_out == 0 || (last && zr != Z_STREAM_END));
        if (result || last) break;
    }
    deflateEnd(&zs);
    c.crc = crc;
    c.in_size = total;
    return result;
}

FdGuard open_for_packing(const PackEntry& e, Compressed& c) {
    FdGuard fd(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || fstat(fd.get(), &c.st) != 0 || !S_ISREG(c.st.st_mode)) {
        c.result = KALTO_ZIP_ERR_READ;
        return FdGuard();
    }
    return fd;
}

// Opens a new raw Deflate member for entry e whose file has status st.
int open_member(zipFile zf, const PackEntry& e, const struct stat& st, bool zip64) {
    zip_fileinfo zi{};
    zi.dosDate = dos_date(st.st_mtime);
    zi.internal_fa = 0;
    zi.external_fa = (static_cast<uLong>(st.st_mode) & 0xFFFF) << 16;

    // The extended timestamp keeps the exact second in UTC, which the local
    // DOS time cannot (time zones, summer time); readers that do not know the
    // block fall back on the DOS time.
    unsigned char extra[9];
    uInt extra_len = 0;
    if (st.st_mtime >= INT32_MIN && st.st_mtime <= INT32_MAX) {
        uint32_t t = static_cast<uint32_t>(static_cast<int32_t>(st.st_mtime));
        unsigned char blk[9] = {0x55,
                                0x54,
                                5,
                                0,
                                1,
                                static_cast<unsigned char>(t),
                                static_cast<unsigned char>(t >> 8),
                                static_cast<unsigned char>(t >> 16),
                                static_cast<unsigned char>(t >> 24)};
        memcpy(extra, blk, sizeof(blk));
        extra_len = sizeof(blk);
    }
    bool non_ascii;
    uLong flags = (valid_utf8(e.name, non_ascii) && non_ascii) ? FLAG_UTF8 : 0;
    uLong made_by = (HOST_UNIX << 8) | (zip64 ? 45 : 20);
    int r = zipOpenNewFileInZip4_64(zf, e.name.c_str(), &zi, extra_len ? extra : nullptr, extra_len,
                                    extra_len ? extra : nullptr, extra_len, nullptr, Z_DEFLATED, 9,
                                    1, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, made_by,
                                    flags, zip64 ? 1 : 0);
    return r == ZIP_OK ? 0 : KALTO_ZIP_ERR_WRITE;
}

int close_member(zipFile zf, const Compressed& c, bool zip64) {
    // A file that grew past the plain format's limit after it was measured
    // has no room in a member opened without ZIP64.
    if (!zip64 && c.in_size >= 0xFFFFFFFFULL) return KALTO_ZIP_ERR_READ;
    return zipCloseFileInZipRaw64(zf, c.in_size, c.crc) == ZIP_OK ? 0 : KALTO_ZIP_ERR_WRITE;
}

bool needs_zip64(const struct stat& st) {
    return static_cast<unsigned long long>(st.st_size) >= zip64_threshold.load();
}

// Deflates the file and writes the member straight into the archive.
int pack_streaming(zipFile zf, const PackEntry& e) {
    Compressed c;
    FdGuard fd = open_for_packing(e, c);
    if (c.result) return c.result;
    bool zip64 = needs_zip64(c.st);
    int r = open_member(zf, e, c.st, zip64);
    if (r) return r;
    r = deflate_file(fd.get(), c, [zf](const unsigned char* p, size_t n) {
        return zipWriteInFileInZip(zf, p, static_cast<unsigned>(n)) == ZIP_OK;
    });
    int rc = close_member(zf, c, zip64);
    return r ? r : rc;
}

// Writes a member deflated ahead of time.
int pack_compressed(zipFile zf, const PackEntry& e, const Compressed& c) {
    if (c.result) return c.result;
    bool zip64 = needs_zip64(c.st);
    int r = open_member(zf, e, c.st, zip64);
    if (r) return r;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(c.data.data());
    size_t left = c.data.size();
    while (left && r == 0) {
        unsigned n = static_cast<unsigned>(std::min<size_t>(left, 1u << 30));
        if (zipWriteInFileInZip(zf, p, n) != ZIP_OK) r = KALTO_ZIP_ERR_WRITE;
        p += n;
        left -= n;
    }
    int rc = close_member(zf, c, zip64);
    return r ? r : rc;
}

// Files up to this size are deflated ahead on worker threads into memory;
// larger ones are deflated by the writing thread straight into the archive,
// so that memory use stays bounded by kAheadBytes.
constexpr unsigned long long kAheadMaxFile = 64ULL << 20;
constexpr unsigned long long kAheadBytes = 256ULL << 20;
constexpr unsigned kMaxWorkers = 4;

// Packs the entries, deflating small files on up to kMaxWorkers threads
// while the calling thread writes the members in list order.
int pack_entries(zipFile zf, const std::vector<PackEntry>& entries) {
    const size_t n = entries.size();
    std::vector<unsigned long long> sizes(n);
    std::vector<bool> ahead(n);
    size_t n_ahead = 0;
    for (size_t i = 0; i < n; ++i) {
        sizes[i] = entries[i].size;
        ahead[i] = sizes[i] <= kAheadMaxFile;
        if (ahead[i]) ++n_ahead;
    }
    unsigned hw = std::thread::hardware_concurrency();
    unsigned workers = std::min<unsigned>(hw ? hw : 1, kMaxWorkers);
    if (n_ahead < 2 || workers < 2) {
        for (const PackEntry& e : entries) {
            int r = pack_streaming(zf, e);
            if (r) return r;
        }
        return 0;
    }

    // Shared between the writer (this thread) and the workers, under mu.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Compressed> slots(n);  // a worker's result, taken by the writer
    std::vector<unsigned char> ready(n, 0);
    size_t next_job = 0;               // next entry a worker may take
    unsigned long long in_flight = 0;  // input bytes taken but not yet written
    bool stop = false;

    auto take_job = [&](std::unique_lock<std::mutex>& lk) -> size_t {
        for (;;) {
            while (next_job < n && !ahead[next_job]) ++next_job;
            if (stop || next_job >= n) return n;
            // The first job is always allowed, so one big file can't stall.
            if (in_flight == 0 || in_flight + sizes[next_job] <= kAheadBytes) {
                in_flight += sizes[next_job];
                return next_job++;
            }
            cv.wait(lk);
        }
    };
    auto worker = [&]() {
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
            size_t i = take_job(lk);
            if (i >= n) return;
            lk.unlock();
            // Only this worker touches slots[i] until ready[i] is set.
            Compressed& c = slots[i];
            try {
                FdGuard fd = open_for_packing(entries[i], c);
                if (!c.result) {
                    c.data.reserve(static_cast<size_t>(sizes[i] / 2 + 64));
                    c.result = deflate_file(fd.get(), c, [&c](const unsigned char* p, size_t len) {
                        c.data.append(reinterpret_cast<const char*>(p), len);
                        return true;
                    });
                }
            } catch (const std::bad_alloc&) {
                c.data = std::string();
                c.result = KALTO_ZIP_ERR_RESOURCES;
            }
            lk.lock();
            ready[i] = 1;
            cv.notify_all();
        }
    };

    std::vector<std::thread> threads;
    int result = 0;
    try {
        for (unsigned t = 0; t < workers; ++t) threads.emplace_back(worker);
    } catch (...) {
        // Without threads the writer still packs everything itself below.
    }
    for (size_t i = 0; i < n && result == 0; ++i) {
        if (!ahead[i] || threads.empty()) {
            if (ahead[i]) {
                std::lock_guard<std::mutex> lk(mu);
                if (next_job <= i) next_job = i + 1;
            }
            result = pack_streaming(zf, entries[i]);
            continue;
        }
        {
            std::unique_lock<std::mutex> lk(mu);
            cv.wait(lk, [&] { return ready[i] != 0; });
        }
        result = pack_compressed(zf, entries[i], slots[i]);
        slots[i] = Compressed();  // release the memory before more is taken
        {
            std::lock_guard<std::mutex> lk(mu);
            in_flight -= sizes[i];
        }
        cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lk(mu);
        stop = true;
    }
    cv.notify_all();
    for (std::thread& t : threads) t.join();
    return result;
}

// minizip writes the value 45 over the whole "version made by" field of
// every entry that needs ZIP64 fields in the central directory, losing the
// host byte that tells readers the external attributes hold a Unix mode.
// This puts the host byte back on every entry of an archive we just wrote.
int restore_unix_host(const std::string& zipfile) {
    FdGuard fd(::open(zipfile.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return KALTO_ZIP_ERR_WRITE;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Our archives carry no comment, so the end record is the last 22 bytes.
    unsigned char eocd[22];
    if (size < sizeof eocd || !pread_full(fd.get(), eocd, sizeof eocd, size - sizeof eocd) ||
        le32(eocd) != 0x06054b50) {
        return KALTO_ZIP_ERR_WRITE;
    }
    uint64_t entries = le16(eocd + 10), cd_size = le32(eocd + 12), cd_off = le32(eocd + 16);
    if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) {
        unsigned char loc[20], rec[56];
        if (size < 42 || !pread_full(fd.get(), loc, sizeof loc, size - 42) ||
            le32(loc) != 0x07064b50 || !pread_full(fd.get(), rec, sizeof rec, le64(loc + 8)) ||
            le32(rec) != 0x06064b50) {
            return KALTO_ZIP_ERR_WRITE;
        }
        entries = le64(rec + 32);
        cd_size = le64(rec + 40);
        cd_off = le64(rec + 48);
    }
    if (cd_off > size || cd_size > size - cd_off) return KALTO_ZIP_ERR_WRITE;
    std::vector<unsigned char> cd(static_cast<size_t>(cd_size));
    if (!pread_full(fd.get(), cd.data(), cd.size(), cd_off)) return KALTO_ZIP_ERR_WRITE;
    bool changed = false;
    size_t i = 0;
    for (uint64_t e = 0; e < entries; ++e) {
        if (cd.size() - i < 46 || le32(&cd[i]) != 0x02014b50) return KALTO_ZIP_ERR_WRITE;
        if (cd[i + 5] != HOST_UNIX) {
            cd[i + 5] = HOST_UNIX;
            changed = true;
        }
        i += 46 + static_cast<size_t>(le16(&cd[i + 28])) + le16(&cd[i + 30]) + le16(&cd[i + 32]);
        if (i > cd.size()) return KALTO_ZIP_ERR_WRITE;
    }
    if (changed) {
        const unsigned char* p = cd.data();
        size_t left = cd.size();
        uint64_t off = cd_off;
        while (left) {
            ssize_t w = ::pwrite(fd.get(), p, left, static_cast<off_t>(off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return KALTO_ZIP_ERR_WRITE;
            p += w;
            left -= static_cast<size_t>(w);
            off += static_cast<uint64_t>(w);
        }
    }
    return fd.close() ? 0 : KALTO_ZIP_ERR_WRITE;
}

int pack(const std::string& zipfile, const std::vector<std::string>& files) {
    // A new archive every time: nothing of an earlier one survives, even when
    // this request fails.
    if (::unlink(zipfile.c_str()) != 0 && errno != ENOENT) return KALTO_ZIP_ERR_WRITE;

    std::vector<PackEntry> entries;
    int r = collect_pack_entries(files, entries);
    if (r) return r;

    ZipWriter zw(zipfile.c_str());
    if (!zw.get()) return KALTO_ZIP_ERR_WRITE;
    r = pack_entries(zw.get(), entries);
    if (r == 0 && !zw.close()) r = KALTO_ZIP_ERR_WRITE;
    bool zip64 = std::any_of(entries.begin(), entries.end(),
                             [](const PackEntry& e) { return e.size >= zip64_threshold.load(); });
    struct stat st;
    if (r == 0 && (zip64 || (::stat(zipfile.c_str(), &st) == 0 && st.st_size >= 0xFFFFFFFFLL))) {
        r = restore_unix_host(zipfile);
    }
    if (r) {
        zw.close();
        ::unlink(zipfile.c_str());
    }
    return r;
}

// --- reading archives -------------------------------------------------------

// One member as the central directory describes it.
struct Member {
    unz_file_info64 fi{};
    std::string name;
    std::vector<unsigned char> extra;  // the central extra field
    uint64_t usize = 0;                // true sizes, ZIP64 block applied
    uint64_t csize = 0;
    // The member's sizes or offset exist only in its ZIP64 block. minizip
    // does not read that block, so such a member is read here from the
    // local header on (see Archive::read_zip64).
    bool zip64_layout = false;
    uint64_t local_offset = 0;
};

// The block of the given tag in an extra field, or null.
const unsigned char* find_extra(const std::vector<unsigned char>& ex, unsigned tag, size_t& len) {
    size_t i = 0;
    while (i + 4 <= ex.size()) {
        unsigned t = le16(&ex[i]);
        size_t l = le16(&ex[i + 2]);
        i += 4;
        if (l > ex.size() - i) return nullptr;
        if (t == tag) {
            len = l;
            return &ex[i];
        }
        i += l;
    }
    return nullptr;
}

// An archive open for reading, through minizip for its directory and
// through a descriptor of our own for members of the ZIP64 layout.
class Archive {
  public:
    explicit Archive(const char* path)
        : zr_(path),
          fd_(::open(path, O_RDONLY | O_CLOEXEC)),
          in_(new (std::nothrow) unsigned char[IO_CHUNK]),
          out_(new (std::nothrow) unsigned char[IO_CHUNK]) {}
    bool ok() const { return zr_.get() && fd_.get() >= 0 && in_ && out_; }
    unzFile uf() const { return zr_.get(); }

    // Describes the current member. BAD_ARCHIVE when its entry is damaged.
    int describe(Member& m) {
        // Names and extra fields have 16-bit lengths; the I/O buffers are
        // larger and free while no member is read.
        static_assert(IO_CHUNK > 65536);
        char* name = reinterpret_cast<char*>(out_.get());
        unsigned char* extra = in_.get();
        if (unzGetCurrentFileInfo64(uf(), &m.fi, name, 65536, extra, 65535, nullptr, 0) != UNZ_OK) {
            return KALTO_ZIP_ERR_BAD_ARCHIVE;
        }
        m.name.assign(name, std::min<size_t>(m.fi.size_filename, 65535));
        m.extra.assign(extra, extra + std::min<size_t>(m.fi.size_file_extra, 65535));
        m.usize = m.fi.uncompressed_size;
        m.csize = m.fi.compressed_size;
        m.zip64_layout = false;
        size_t blk_len = 0;
        const unsigned char* blk = find_extra(m.extra, 0x0001, blk_len);
        if (!blk) return 0;

        // The central entry itself tells which values live in the block.
        unsigned char ce[46];
        uint64_t pos = unzGetOffset64(uf());
        if (!pread_full(fd_.get(), ce, sizeof ce, pos) || le32(ce) != 0x02014b50 ||
            le16(ce + 28) != m.fi.size_filename) {
            return KALTO_ZIP_ERR_BAD_ARCHIVE;
        }
        uint32_t c32 = le32(ce + 20), u32 = le32(ce + 24), off32 = le32(ce + 42);
        m.local_offset = off32;
        size_t at = 0;
        auto take = [&](uint64_t& v) {
            if (at + 8 > blk_len) return false;
            v = le64(blk + at);
            at += 8;
            return true;
        };
        if (u32 == 0xFFFFFFFF && !take(m.usize)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
        if (c32 == 0xFFFFFFFF && !take(m.csize)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
        if (off32 == 0xFFFFFFFF && !take(m.local_offset)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
        m.zip64_layout = u32 == 0xFFFFFFFF || c32 == 0xFFFFFFFF || off32 == 0xFFFFFFFF;
        return 0;
    }

    // Passes the data of the current member m to sink(p, n) -> bool and
    // checks its size and CRC. 0, BAD_ARCHIVE, or WRITE when sink refused.
    template <class Sink>
    int read(const Member& m, Sink&& sink) {
        if (m.zip64_layout) return read_zip64(m, sink);
        MemberReader mr(uf());
        if (!mr.ok()) return KALTO_ZIP_ERR_BAD_ARCHIVE;
        uint64_t total = 0;
        for (;;) {
            int n = mr.read(out_.get(), static_cast<unsigned>(IO_CHUNK));
            if (n < 0) return KALTO_ZIP_ERR_BAD_ARCHIVE;
            if (n == 0) break;
            if (!sink(out_.get(), static_cast<size_t>(n))) return KALTO_ZIP_ERR_WRITE;
            total += static_cast<uint64_t>(n);
        }
        // A deflate stream that ends early escapes minizip's CRC check, which
        // runs only once the declared size was delivered.
        if (total != m.usize || !mr.close()) return KALTO_ZIP_ERR_BAD_ARCHIVE;
        return 0;
    }

  private:
    ZipReader zr_;
    FdGuard fd_;
    std::unique_ptr<unsigned char[]> in_;
    std::unique_ptr<unsigned char[]> out_;

    template <class Sink>
    int read_zip64(const Member& m, Sink&& sink) {
        unsigned char lh[30];
        if (!pread_full(fd_.get(), lh, sizeof lh, m.local_offset) || le32(lh) != 0x04034b50) {
            return KALTO_ZIP_ERR_BAD_ARCHIVE;
        }
        uint64_t pos = m.local_offset + 30 + le16(lh + 26) + le16(lh + 28);
        uint64_t left = m.csize;
        uint64_t total = 0;
        uLong crc = crc32(0L, Z_NULL, 0);
        if (m.fi.compression_method == 0) {
            if (m.csize != m.usize) return KALTO_ZIP_ERR_BAD_ARCHIVE;
            while (left) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(left, IO_CHUNK));
                if (!pread_full(fd_.get(), in_.get(), n, pos)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
                crc = crc32(crc, in_.get(), static_cast<uInt>(n));
                if (!sink(in_.get(), n)) return KALTO_ZIP_ERR_WRITE;
                pos += n;
                left -= n;
            }
            total = m.usize;
        } else {
            z_stream zs{};
            if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return KALTO_ZIP_ERR_RESOURCES;
            int zr = Z_OK;
            int result = 0;
            while (zr != Z_STREAM_END && result == 0) {
                if (zs.avail_in == 0) {
                    if (left == 0) {
                        result = KALTO_ZIP_ERR_BAD_ARCHIVE;  // the stream is cut short
                        break;
                    }
                    size_t n = static_cast<size_t>(std::min<uint64_t>(left, IO_CHUNK));
                    if (!pread_full(fd_.get(), in_.get(), n, pos)) {
                        result = KALTO_ZIP_ERR_BAD_ARCHIVE;
                        break;
                    }
                    pos += n;
                    left -= n;
                    zs.next_in = in_.get();
                    zs.avail_in = static_cast<uInt>(n);
                }
                zs.next_out = out_.get();
                zs.avail_out = static_cast<uInt>(IO_CHUNK);
                zr = inflate(&zs, Z_NO_FLUSH);
                if (zr != Z_OK && zr != Z_STREAM_END) {
                    result = KALTO_ZIP_ERR_BAD_ARCHIVE;
                    break;
                }
                size_t have = IO_CHUNK - zs.avail_out;
                // Never deliver more than the declared size.
                if (have > m.usize - total) {
                    result = KALTO_ZIP_ERR_BAD_ARCHIVE;
                    break;
                }
                crc = crc32(crc, out_.get(), static_cast<uInt>(have));
                if (have && !sink(out_.get(), have)) result = KALTO_ZIP_ERR_WRITE;
                total += have;
            }
            inflateEnd(&zs);
            if (result) return result;
        }
        if (total != m.usize || crc != m.fi.crc) return KALTO_ZIP_ERR_BAD_ARCHIVE;
        return 0;
    }
};

// Members this interface can read: not encrypted, stored or deflated.
bool readable(const Member& m) {
    return !(m.fi.flag & 1) &&
           (m.fi.compression_method == 0 || m.fi.compression_method == Z_DEFLATED);
}

// --- unpacking -------------------------------------------------------------

constexpr size_t kMaxLinkTarget = 4095;

struct MemberPlan {
    Member member;
    std::vector<std::string> comps;  // path components, none empty, "." or ".."
    bool is_dir = false;
    bool is_link = false;
    std::string link_target;
    bool has_mode = false;
    mode_t mode = 0;
    time_t mtime = 0;
};

// Splits a stored name into components. Fails for an absolute name or a
// ".." component.
bool split_member_name(const std::string& name, MemberPlan& plan) {
    if (name[0] == '/') return false;
    std::string comp;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            if (comp == "..") return false;
            if (!comp.empty() && comp != ".") plan.comps.push_back(comp);
            comp.clear();
        } else {
            comp += name[i];
        }
    }
    plan.is_dir = name.back() == '/';
    return true;
}

// A link made by unpacking may only point down into the tree beside it: a
// relative target without "..", so that it can never lead outside the
// target directory, whatever else the directory holds.
bool safe_link_target(const std::string& t) {
    if (t.empty() || t[0] == '/' || t.find('\0') != std::string::npos) return false;
    size_t start = 0;
    while (start <= t.size()) {
        size_t end = t.find('/', start);
        if (end == std::string::npos) end = t.size();
        if (end - start == 2 && t.compare(start, 2, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

class Unpacker {
  public:
    Unpacker(Archive& ar, const std::string& base) : ar_(ar), base_(base.empty() ? "." : base) {}

    int run() {
        int r = plan_members();
        if (r) return r;
        r = open_base();
        if (r) return r;
        r = extract_members();
        apply_dir_modes();
        return r;
    }

  private:
    Archive& ar_;
    std::string base_;       // target directory as given ("." for the working directory)
    std::string real_base_;  // its canonical path
    FdGuard base_fd_;
    std::vector<MemberPlan> plans_;

    // Reads the central directory and checks every member before anything
    // is written.
    int plan_members() {
        unz_global_info64 gi;
        if (unzGetGlobalInfo64(ar_.uf(), &gi) != UNZ_OK) return KALTO_ZIP_ERR_BAD_ARCHIVE;
        int r = unzGoToFirstFile(ar_.uf());
        while (r == UNZ_OK) {
            MemberPlan plan;
            int e = ar_.describe(plan.member);
            if (e) return e;
            const Member& m = plan.member;
            // An empty name or one with a NUL inside is no name at all.
            if (m.name.empty() || m.name.find('\0') != std::string::npos) {
                return KALTO_ZIP_ERR_BAD_ARCHIVE;
            }
            if (!split_member_name(m.name, plan)) return KALTO_ZIP_ERR_UNSAFE_MEMBER;
            if (!readable(m)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
            mode_t unix_mode = static_cast<mode_t>((m.fi.external_fa >> 16) & 0xFFFF);
            bool from_unix = ((m.fi.version >> 8) & 0xFF) == HOST_UNIX;
            if (from_unix && S_ISLNK(unix_mode)) {
                if (plan.is_dir || m.usize > kMaxLinkTarget) return KALTO_ZIP_ERR_UNSAFE_MEMBER;
                plan.is_link = true;
                std::string& t = plan.link_target;
                e = ar_.read(m, [&t](const unsigned char* p, size_t n) {
                    t.append(reinterpret_cast<const char*>(p), n);
                    return t.size() <= kMaxLinkTarget;
                });
                if (e) return e == KALTO_ZIP_ERR_WRITE ? KALTO_ZIP_ERR_UNSAFE_MEMBER : e;
                if (!safe_link_target(t)) return KALTO_ZIP_ERR_UNSAFE_MEMBER;
            }
            if (from_unix && (unix_mode & 07777)) {
                plan.has_mode = true;
                // Set-user and set-group bits are never taken from an archive.
                plan.mode = unix_mode & 0777;
            }
            if (!extra_mtime(m.extra.data(), m.extra.size(), plan.mtime)) {
                plan.mtime = from_dos_date(m.fi.dosDate);
            }
            // A name of no components ("./") stays as a plan that does
            // nothing, so that plans and members stay in step.
            plans_.push_back(std::move(plan));
            r = unzGoToNextFile(ar_.uf());
        }
        return r == UNZ_END_OF_LIST_OF_FILE ? 0 : KALTO_ZIP_ERR_BAD_ARCHIVE;
    }

    int open_base() {
        // Create the target directory (and its parents) when missing.
        for (size_t pos = 1; pos <= base_.size(); ++pos) {
            if (pos == base_.size() || base_[pos] == '/') {
                std::string part = base_.substr(0, pos);
                if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
                    return KALTO_ZIP_ERR_WRITE;
                }
            }
        }
        base_fd_ = FdGuard(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (base_fd_.get() < 0) return KALTO_ZIP_ERR_WRITE;
        char* rp = realpath(base_.c_str(), nullptr);
        if (!rp) return KALTO_ZIP_ERR_WRITE;
        real_base_ = rp;
        free(rp);
        return 0;
    }

    bool inside_base(const std::string& rel) const {
        char* rp = realpath((base_ + "/" + rel).c_str(), nullptr);
        if (!rp) return false;
        std::string p(rp);
        free(rp);
        if (real_base_ == "/") return true;
        return p == real_base_ ||
               (p.size() > real_base_.size() && p.compare(0, real_base_.size(), real_base_) == 0 &&
                p[real_base_.size()] == '/');
    }

    // Opens (creating as needed) the directory made of the first `count`
    // components. A symbolic link on the way is followed only when it leads
    // to a directory inside the target.
    int open_dir(const std::vector<std::string>& comps, size_t count, FdGuard& out) {
        FdGuard cur(::dup(base_fd_.get()));
        if (cur.get() < 0) return KALTO_ZIP_ERR_RESOURCES;
        std::string rel;
        for (size_t i = 0; i < count; ++i) {
            const char* c = comps[i].c_str();
            if (!rel.empty()) rel += '/';
            rel += comps[i];
            const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
            int fd = ::openat(cur.get(), c, flags | O_NOFOLLOW);
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(cur.get(), c, 0777) != 0 && errno != EEXIST) {
                    return KALTO_ZIP_ERR_WRITE;
                }
                fd = ::openat(cur.get(), c, flags | O_NOFOLLOW);
            }
            if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
                struct stat st;
                if (::fstatat(cur.get(), c, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    return KALTO_ZIP_ERR_WRITE;
                }
                if (!S_ISLNK(st.st_mode)) return KALTO_ZIP_ERR_WRITE;  // a file in the way
                if (!inside_base(rel)) return KALTO_ZIP_ERR_UNSAFE_MEMBER;
                fd = ::openat(cur.get(), c, flags);
            }
            if (fd < 0) return KALTO_ZIP_ERR_WRITE;
            cur = FdGuard(fd);
        }
        out = std::move(cur);
        return 0;
    }

    // Removes whatever is at name in dir (not a directory) so that the
    // member is written to a fresh file and never through a link.
    static int clear_place(int dir, const char* name) {
        if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
        return KALTO_ZIP_ERR_WRITE;
    }

    int extract_file(int dir, const char* name, const MemberPlan& plan) {
        int r = clear_place(dir, name);
        if (r) return r;
        FdGuard fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            plan.has_mode ? 0600 : 0666));
        if (fd.get() < 0) return KALTO_ZIP_ERR_WRITE;
        int wfd = fd.get();
        r = ar_.read(plan.member,
                     [wfd](const unsigned char* p, size_t n) { return write_all(wfd, p, n); });
        if (!r) {
            if (plan.has_mode) fchmod(fd.get(), plan.mode);
            struct timespec ts[2];
            ts[0].tv_sec = plan.mtime;
            ts[0].tv_nsec = 0;
            ts[1] = ts[0];
            futimens(fd.get(), ts);
            if (!fd.close()) r = KALTO_ZIP_ERR_WRITE;
        }
        if (r) {
            fd.reset();
            ::unlinkat(dir, name, 0);
        }
        return r;
    }

    int extract_members() {
        int r = unzGoToFirstFile(ar_.uf());
        for (const MemberPlan& plan : plans_) {
            if (r != UNZ_OK) return KALTO_ZIP_ERR_BAD_ARCHIVE;
            if (!plan.comps.empty()) {
                size_t parents = plan.is_dir ? plan.comps.size() : plan.comps.size() - 1;
                FdGuard dir;
                int e = open_dir(plan.comps, parents, dir);
                if (e) return e;
                if (plan.is_link) {
                    const char* name = plan.comps.back().c_str();
                    e = clear_place(dir.get(), name);
                    if (!e && ::symlinkat(plan.link_target.c_str(), dir.get(), name) != 0) {
                        e = KALTO_ZIP_ERR_WRITE;
                    }
                } else if (!plan.is_dir) {
                    e = extract_file(dir.get(), plan.comps.back().c_str(), plan);
                }
                if (e) return e;
            }
            r = unzGoToNextFile(ar_.uf());
        }
        return 0;
    }

    // Directory modes go on last, deepest first, so that a directory the
    // archive marks read-only can still be filled.
    void apply_dir_modes() {
        if (base_fd_.get() < 0) return;
        for (auto it = plans_.rbegin(); it != plans_.rend(); ++it) {
            if (!it->is_dir || !it->has_mode || it->comps.empty()) continue;
            FdGuard dir;
            if (open_dir(it->comps, it->comps.size(), dir) == 0) fchmod(dir.get(), it->mode);
        }
    }
};

int unpack(const std::string& zipfile, const std::string& target) {
    struct stat st;
    if (::stat(zipfile.c_str(), &st) != 0) return KALTO_ZIP_ERR_NO_ARCHIVE;
    Archive ar(zipfile.c_str());
    if (!ar.ok()) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    Unpacker u(ar, target);
    return u.run();
}

}  // namespace

void kalto_zip_set_zip64_threshold(unsigned long long bytes) { zip64_threshold.store(bytes); }

int kalto_zip(int mode, std::string zipfile, const std::vector<std::string>* files) {
    if (zipfile.empty()) return KALTO_ZIP_ERR_ARGS;
    static const std::vector<std::string> none;
    const std::vector<std::string>& list = files ? *files : none;
    try {
        if (mode == KALTO_ZIP_PACK) return pack(zipfile, list);
        return unpack(zipfile, list.size() == 1 ? list[0] : std::string());
    } catch (const std::bad_alloc&) {
        return KALTO_ZIP_ERR_RESOURCES;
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
        Archive ar(zipfile);
        if (!ar.ok() || unzLocateFile(ar.uf(), member, 1) != UNZ_OK) return 0;
        Member m;
        if (ar.describe(m) || !readable(m)) return 0;
        std::string out;
        bool cut = false;  // past the first NUL: read on only for the CRC check
        int r = ar.read(m, [&](const unsigned char* p, size_t n) {
            if (!cut) {
                const void* z = memchr(p, 0, n);
                size_t keep = z ? static_cast<size_t>(static_cast<const unsigned char*>(z) - p) : n;
                out.append(reinterpret_cast<const char*>(p), keep);
                cut = z != nullptr;
            }
            return true;
        });
        if (r) return 0;
        contents.swap(out);
        return 1;
    } catch (...) {
        return 0;
    }
}
