// Packing over libdeflate, zlib and minizip.
//
// Each file is deflated here and the raw stream handed to minizip, which
// writes the ZIP container. Doing the deflate here lets several files be
// compressed at once on separate threads while the archive is still written
// strictly in list order. A file that fits in memory is deflated in one
// piece by libdeflate, whose whole-buffer compressor gives smaller streams
// in less time than zlib's; a larger one is cut into chunks that are
// deflated side by side by zlib, each primed with the 32 KiB before it and
// ended on a byte boundary without ending the stream, so that the chunks
// joined are one ordinary DEFLATE stream.
#include "zip/zip_pack.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include "lib/file_guard.h"
#include "lib/filesys.h"
#include "zip/kalto_zip.h"
#include "zip/zip_format.h"

namespace zipimpl {

namespace {

// The archive format's 32-bit size fields end at 0xFFFFFFFF. Data that does
// not compress grows by a few bytes per deflate block, so a member is given
// the ZIP64 fields well before its file reaches that size.
constexpr unsigned long long DEFAULT_ZIP64_THRESHOLD = 0xF0000000ULL;
std::atomic<unsigned long long> zip64_threshold{DEFAULT_ZIP64_THRESHOLD};

// Files up to this size are deflated ahead on worker threads into memory;
// larger ones are deflated by the writing thread straight into the archive,
// so that memory use stays bounded by AHEAD_BYTES.
constexpr unsigned long long AHEAD_MAX_FILE = 64ULL << 20;
constexpr unsigned long long AHEAD_BYTES = 256ULL << 20;
// And at most this many files at once, so that the results of many small
// files waiting for the writer do not add up.
constexpr size_t AHEAD_FILES = 4096;

// Workers: the cores the job may use when it is told (set_pack_workers),
// else the host's.
std::atomic<unsigned> pack_workers{0};

// The levels of libdeflate's compressor for members deflated in one piece:
// files up to SMALL_FILE at small_level, larger ones at whole_level (each
// large file holds one worker for its whole time, and so bounds the
// archive's). Both are set by measurement (see bench/zip_bench.cpp,
// ZipPackLevel): on a set of typical result files, level 10, the lowest of
// libdeflate's levels that parse near-optimally, deflates 2.4 % smaller
// than level 9 and within 0.2 % of level 12, in three quarters of level
// 12's time: with four workers level 12 packs slower than 7-Zip's -mx5 on
// four threads, level 10 in 0.8 of its time. The set's largest files are
// few and take a worker for a fifth of a second at most, so they need no
// lower level than the rest.
constexpr int DEFAULT_SMALL_LEVEL = 10;
constexpr int DEFAULT_WHOLE_LEVEL = 10;
std::atomic<int> small_level{DEFAULT_SMALL_LEVEL};
std::atomic<int> whole_level{DEFAULT_WHOLE_LEVEL};
constexpr size_t SMALL_FILE = 1u << 20;

// Large files go through zlib in chunks of this size, as many at once as
// there are workers; zlib's default level and memory use.
constexpr size_t BIG_CHUNK = 4u << 20;
constexpr size_t DICT_SIZE = 32 * 1024;
constexpr int DEFLATE_LEVEL = 6;
constexpr int DEFLATE_MEM_LEVEL = 8;

struct PackEntry {
    std::string path;
    std::string name;         // bare name stored in the archive
    unsigned long long size;  // when the list was checked
};

// Why a path whose status could not be taken (errno `err`) names no file
// to pack, or null when that is a real failure (no permission, an I/O
// error) rather than nothing being there.
const char* why_missing(const std::string& path, int err) {
    if (err != ENOENT && err != ENOTDIR && err != ELOOP) return nullptr;
    struct stat lst;
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        return err == ELOOP ? "it is a symbolic link that leads round in a loop"
                            : "it is a symbolic link that leads nowhere";
    }
    return "it no longer exists";
}

// Why an entry of this status is no file to pack, or null for a regular
// file.
const char* why_not_regular(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return nullptr;
    if (S_ISDIR(st.st_mode)) return "it is a directory (only files are packed)";
    if (S_ISFIFO(st.st_mode)) return "it is a pipe, not a regular file";
    if (S_ISSOCK(st.st_mode)) return "it is a socket, not a regular file";
    return "it is a device, not a regular file";
}

// The cause of a failed write of the archive, with the system's text
// when there is one.
std::string cannot_write(int err) {
    return err ? because("the archive can't be written", err) : "the archive can't be written";
}

// Regular files of the list with their bare names. Entries that are no
// regular file are left out and noted in the report.
int collect_pack_entries(const std::vector<std::string>& files, std::vector<PackEntry>& out,
                         ZipReport& report) {
    std::unordered_set<std::string> names;
    for (const std::string& p : files) {
        if (p.empty()) {
            report.left_out.push_back({p, "it names no file"});
            continue;
        }
        struct stat st;
        if (::stat(p.c_str(), &st) != 0) {
            int err = errno;
            const char* why = why_missing(p, err);
            if (!why) {
                report.culprit = p;
                report.reason = because("it can't be read", err);
                return KALTO_ZIP_ERR_READ;
            }
            report.left_out.push_back({p, why});
            continue;
        }
        if (const char* why = why_not_regular(st)) {
            report.left_out.push_back({p, why});
            continue;
        }
        size_t slash = p.find_last_of('/');
        std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
        if (!names.insert(name).second) {
            report.culprit = p;
            report.reason =
                "another file on the list has the same name, and members are stored "
                "under their bare names";
            return KALTO_ZIP_ERR_DUPLICATE_NAME;
        }
        out.push_back({p, std::move(name), static_cast<unsigned long long>(st.st_size)});
    }
    if (out.empty()) {
        report.reason = files.empty() ? "the list of files to pack is empty"
                                      : "nothing on the list is a regular file";
        return KALTO_ZIP_ERR_NOTHING_TO_PACK;
    }
    return 0;
}

// One file deflated: its status at opening, its CRC and sizes, and (when it
// was compressed ahead on a worker) the raw deflate stream. `left_out` says
// why the file was no longer a regular file when it was opened (nothing to
// write then); `err` is the errno of a failed read.
struct Compressed {
    int result = 0;
    int err = 0;
    const char* left_out = nullptr;
    struct stat st {};
    uint32_t crc = 0;
    unsigned long long in_size = 0;
    int level = 0;  // libdeflate's level for a member deflated whole
    std::string data;
};

unsigned worker_count() {
    unsigned set = pack_workers.load();
    if (set) return set;
    unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 1;
}

// Reads all of `fd` into `out` from where it stands; `hint` is the size
// expected. Returns 0 or -1 with errno set.
int read_whole(int fd, std::string& out, unsigned long long hint) {
    out.resize(static_cast<size_t>(hint) + 1);
    size_t len = 0;
    for (;;) {
        if (len == out.size()) out.resize(out.size() * 2);
        ssize_t n = read_full(fd, reinterpret_cast<unsigned char*>(&out[len]), out.size() - len);
        if (n < 0) return -1;
        len += static_cast<size_t>(n);
        if (len < out.size()) break;
    }
    out.resize(len);
    return 0;
}

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The calling thread's compressor at `level`, made once per thread.
// REQUIRES: 1 <= level <= 12.
libdeflate_compressor* thread_compressor(int level) {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> comps[13];
    auto& comp = comps[level];
    if (!comp) comp.reset(libdeflate_alloc_compressor(level));
    return comp.get();
}

// Reads the open file fd whole and deflates it in one piece into c.data,
// with its CRC and size in c.
int deflate_whole(int fd, unsigned long long size_hint, Compressed& c) {
    std::string in;
    if (read_whole(fd, in, size_hint) != 0) {
        c.err = errno;
        return KALTO_ZIP_ERR_READ;
    }
    // The level of larger files bounds the time of the whole archive, since
    // each is deflated by one worker.
    int level = in.size() <= SMALL_FILE ? small_level.load() : whole_level.load();
    c.level = level;
    libdeflate_compressor* comp = thread_compressor(level);
    if (!comp) return KALTO_ZIP_ERR_RESOURCES;
    c.crc = libdeflate_crc32(0, in.data(), in.size());
    c.in_size = in.size();
    size_t bound = libdeflate_deflate_compress_bound(comp, in.size());
    c.data.resize(bound);
    size_t n = libdeflate_deflate_compress(comp, in.data(), in.size(), c.data.data(), bound);
    if (n == 0) return KALTO_ZIP_ERR_RESOURCES;
    c.data.resize(n);
    c.data.shrink_to_fit();
    return 0;
}

// Deflates one chunk of a large file with zlib: primed with `dict` (the
// bytes just before it), ended on a byte boundary, and the stream's end
// when `last`. False when zlib fails or memory runs out.
bool deflate_chunk(const unsigned char* p, size_t n, const unsigned char* dict, size_t dict_len,
                   bool last, std::string& out) {
    z_stream zs{};
    if (deflateInit2(&zs, DEFLATE_LEVEL, Z_DEFLATED, -MAX_WBITS, DEFLATE_MEM_LEVEL,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    bool ok = dict_len == 0 || deflateSetDictionary(&zs, dict, static_cast<uInt>(dict_len)) == Z_OK;
    try {
        out.resize(deflateBound(&zs, static_cast<uLong>(n)) + 16);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (ok) {
        zs.next_in = const_cast<unsigned char*>(p);
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = reinterpret_cast<unsigned char*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        int zr = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
        // A flush that filled the buffer to its end may not be complete.
        ok = last ? zr == Z_STREAM_END : (zr == Z_OK && zs.avail_in == 0 && zs.avail_out > 0);
        out.resize(out.size() - zs.avail_out);
    }
    deflateEnd(&zs);
    return ok;
}

// Deflates the open file fd in chunks, up to worker_count() of them at once,
// and passes the stream in order to sink(const unsigned char*, size_t) ->
// bool. Memory stays at a few chunks per worker whatever the file's size.
template <class Sink>
int deflate_file(int fd, Compressed& c, Sink&& sink) {
    const size_t lanes = std::max<size_t>(1, std::min<size_t>(worker_count(), 16));
    std::string in;
    std::vector<std::string> outs(lanes);
    try {
        in.resize(lanes * BIG_CHUNK);
    } catch (const std::bad_alloc&) {
        return KALTO_ZIP_ERR_RESOURCES;
    }
    unsigned char* base = reinterpret_cast<unsigned char*>(in.data());
    std::string dict;  // the last bytes of the batch before
    uint32_t crc = 0;
    unsigned long long total = 0;
    int result = 0;
    bool done = false;
    while (!done && result == 0) {
        ssize_t got = read_full(fd, base, in.size());
        if (got < 0) {
            c.err = errno;
            return KALTO_ZIP_ERR_READ;
        }
        size_t n = static_cast<size_t>(got);
        done = n < in.size();
        if (n == 0 && total > 0) {
            // The stream so far ends on a byte boundary: end it with an
            // empty final block.
            static const unsigned char final_block[] = {0x03, 0x00};
            if (!sink(final_block, sizeof final_block)) return KALTO_ZIP_ERR_WRITE;
            break;
        }
        crc = libdeflate_crc32(crc, base, n);
        total += n;
        size_t chunks = std::max<size_t>(1, (n + BIG_CHUNK - 1) / BIG_CHUNK);
        std::vector<unsigned char> ok(chunks, 0);
        auto one = [&](size_t k) {
            size_t from = k * BIG_CHUNK;
            size_t len = std::min(BIG_CHUNK, n - std::min(n, from));
            const unsigned char* d;
            size_t dlen;
            if (k == 0) {
                d = reinterpret_cast<const unsigned char*>(dict.data());
                dlen = dict.size();
            } else {
                dlen = std::min(DICT_SIZE, from);
                d = base + from - dlen;
            }
            ok[k] = deflate_chunk(base + from, len, d, dlen, done && k + 1 == chunks, outs[k]);
        };
        std::vector<std::thread> threads;
        try {
            for (size_t k = 1; k < chunks; ++k) threads.emplace_back(one, k);
        } catch (...) {
            // Fewer threads: the rest are deflated here.
        }
        one(0);
        for (size_t k = threads.size() + 1; k < chunks; ++k) one(k);
        for (std::thread& t : threads) t.join();
        for (size_t k = 0; k < chunks && result == 0; ++k) {
            if (!ok[k]) {
                result = KALTO_ZIP_ERR_RESOURCES;
            } else if (!outs[k].empty() &&
                       !sink(reinterpret_cast<const unsigned char*>(outs[k].data()),
                             outs[k].size())) {
                result = KALTO_ZIP_ERR_WRITE;
            }
        }
        size_t keep = std::min(DICT_SIZE, n);
        dict.assign(reinterpret_cast<const char*>(base + n - keep), keep);
    }
    c.crc = crc;
    c.in_size = total;
    return result;
}

// Opens the file of entry e for deflating. When it is no longer a regular
// file (gone, or replaced by a directory or a pipe since the list was
// checked) sets c.left_out; when it can't be read sets c.result.
FdGuard open_for_packing(const PackEntry& e, Compressed& c) {
    // Not blocking: a pipe put in the file's place must not stall the open.
    FdGuard fd(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        c.err = errno;
        c.left_out = why_missing(e.path, c.err);
        if (!c.left_out) c.result = KALTO_ZIP_ERR_READ;
        return FdGuard();
    }
    if (fstat(fd.get(), &c.st) != 0) {
        c.err = errno;
        c.result = KALTO_ZIP_ERR_READ;
        return FdGuard();
    }
    c.left_out = why_not_regular(c.st);
    if (c.left_out) return FdGuard();
    return fd;
}

// Opens a new raw Deflate member for entry e whose file has status st.
// `level` only sets the header's note of how hard the data was compressed.
int open_member(zipFile zf, const PackEntry& e, const struct stat& st, bool zip64, int level) {
    zip_fileinfo zi{};
    zi.dosDate = dos_date(st.st_mtime);
    zi.internal_fa = 0;
    zi.external_fa = (static_cast<uLong>(st.st_mode) & 0xFFFF) << 16;

    // The extended timestamp keeps the exact second in UTC, which the local
    // DOS time cannot (time zones, summer time); readers that do not know the
    // block fall back on the DOS time.
    unsigned char extra[TIMESTAMP_BLOCK_LEN];
    uInt extra_len = static_cast<uInt>(timestamp_block(st.st_mtime, extra));
    bool non_ascii;
    uLong flags = (valid_utf8(e.name, non_ascii) && non_ascii) ? FLAG_UTF8 : 0;
    uLong made_by = (HOST_UNIX << 8) | (zip64 ? VERSION_ZIP64 : VERSION_PLAIN);
    int r = zipOpenNewFileInZip4_64(zf, e.name.c_str(), &zi, extra_len ? extra : nullptr, extra_len,
                                    extra_len ? extra : nullptr, extra_len, nullptr, Z_DEFLATED,
                                    level, 1, -MAX_WBITS, DEFLATE_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                    nullptr, 0, made_by, flags, zip64 ? 1 : 0);
    return r == ZIP_OK ? 0 : KALTO_ZIP_ERR_WRITE;
}

int close_member(zipFile zf, Compressed& c, bool zip64) {
    // A file that grew past the plain format's limit after it was measured
    // has no room in a member opened without ZIP64.
    if (!zip64 && c.in_size >= PLAIN_LIMIT) {
        c.err = EFBIG;
        return KALTO_ZIP_ERR_READ;
    }
    return zipCloseFileInZipRaw64(zf, c.in_size, c.crc) == ZIP_OK ? 0 : KALTO_ZIP_ERR_WRITE;
}

bool needs_zip64(const struct stat& st) {
    return static_cast<unsigned long long>(st.st_size) >= zip64_threshold.load();
}

// Writes a member deflated ahead of time (nothing when it was left out).
int pack_compressed(zipFile zf, const PackEntry& e, Compressed& c) {
    if (c.result || c.left_out) return c.result;
    bool zip64 = needs_zip64(c.st);
    // libdeflate's upper levels search as hard as zlib's highest.
    int r = open_member(zf, e, c.st, zip64, c.level >= 8 ? 9 : DEFLATE_LEVEL);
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

// Deflates the file and writes the member straight into the archive; c
// tells afterwards whether it was left out and why reading failed.
int pack_streaming(zipFile zf, const PackEntry& e, Compressed& c) {
    FdGuard fd = open_for_packing(e, c);
    if (c.result || c.left_out) return c.result;
    if (static_cast<unsigned long long>(c.st.st_size) <= AHEAD_MAX_FILE) {
        // Small enough to deflate whole here.
        c.result = deflate_whole(fd.get(), static_cast<unsigned long long>(c.st.st_size), c);
        return c.result ? c.result : pack_compressed(zf, e, c);
    }
    bool zip64 = needs_zip64(c.st);
    int r = open_member(zf, e, c.st, zip64, DEFLATE_LEVEL);
    if (r) return r;
    r = deflate_file(fd.get(), c, [zf](const unsigned char* p, size_t n) {
        return zipWriteInFileInZip(zf, p, static_cast<unsigned>(n)) == ZIP_OK;
    });
    int rc = close_member(zf, c, zip64);
    return r ? r : rc;
}

// Writes the members of a list in its order. Small files are deflated ahead
// on up to worker_count() threads of its own, with at most AHEAD_BYTES of input
// taken and not yet written; the calling thread writes every member and
// deflates the large files itself, straight into the archive. Files that
// are no longer regular files when they are opened are left out and noted
// in the report. All worker threads are ended before run() returns.
class Packer {
  public:
    Packer(ZipWriter& zw, const std::vector<PackEntry>& entries, ZipReport& report)
        : zw_(zw),
          zf_(zw.get()),
          entries_(entries),
          report_(report),
          ahead_(entries.size(), false),
          slots_(entries.size()),
          ready_(entries.size(), 0) {}
    ~Packer() { stop_workers(); }
    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;

    // Packs every entry; 0 or the first failure's code (the report then
    // says which file and why).
    int run() {
        if (!choose_ahead()) return write_all_in_line();
        start_workers();
        int result = 0;
        for (size_t i = 0; i < entries_.size() && result == 0; ++i) result = write_entry(i);
        stop_workers();
        return result;
    }

    // Members written by run().
    size_t written() const { return written_; }

  private:
    ZipWriter& zw_;
    zipFile zf_;
    const std::vector<PackEntry>& entries_;
    ZipReport& report_;
    size_t written_ = 0;       // members written so far
    std::vector<bool> ahead_;  // deflated ahead by a worker; fixed before any starts
    std::vector<std::thread> threads_;

    // Shared between the writer (this thread) and the workers, under mu_.
    std::mutex mu_;
    std::condition_variable cv_;
    // A worker's result, taken by the writer; made when the job is taken,
    // so that a list of many files costs a pointer per file until then.
    std::vector<std::unique_ptr<Compressed>> slots_;
    std::vector<unsigned char> ready_;
    size_t next_job_ = 0;               // next entry a worker may take
    unsigned long long in_flight_ = 0;  // input bytes taken but not yet written
    size_t files_in_flight_ = 0;        // files taken but not yet written
    bool stop_ = false;

    // Marks the files worth deflating ahead; false when workers would not
    // help (fewer than two such files, or a single processor).
    bool choose_ahead() {
        size_t n_ahead = 0;
        for (size_t i = 0; i < entries_.size(); ++i) {
            ahead_[i] = entries_[i].size <= AHEAD_MAX_FILE;
            if (ahead_[i]) ++n_ahead;
        }
        return n_ahead >= 2 && worker_count() >= 2;
    }

    int write_all_in_line() {
        for (size_t i = 0; i < entries_.size(); ++i) {
            Compressed c;
            int r = settle(i, pack_streaming(zf_, entries_[i], c), c);
            if (r) return r;
        }
        return 0;
    }

    // Books the outcome of writing member i into the report: left out, or
    // the failure with its file and cause.
    int settle(size_t i, int result, const Compressed& c) {
        if (result == 0) {
            if (c.left_out) {
                report_.left_out.push_back({entries_[i].path, c.left_out});
            } else {
                ++written_;
            }
            return 0;
        }
        if (result == KALTO_ZIP_ERR_READ) {
            report_.culprit = entries_[i].path;
            report_.reason = because("it can't be read", c.err);
        } else if (result == KALTO_ZIP_ERR_WRITE) {
            report_.reason = cannot_write(zw_.error());
        } else {
            report_.reason = "memory ran out";
        }
        return result;
    }

    void start_workers() {
        try {
            for (unsigned t = 0; t < worker_count(); ++t) {
                threads_.emplace_back([this] { work(); });
            }
        } catch (...) {
            // Without threads the writer still packs everything itself.
        }
    }

    void stop_workers() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    // The next entry for a worker, or entries_.size() when there is none
    // left (or the writer stopped). Waits while the memory bound is reached.
    size_t take_job(std::unique_lock<std::mutex>& lk) {
        const size_t n = entries_.size();
        for (;;) {
            while (next_job_ < n && !ahead_[next_job_]) ++next_job_;
            if (stop_ || next_job_ >= n) return n;
            // The first job is always allowed, so one big file can't stall.
            const unsigned long long size = entries_[next_job_].size;
            if (in_flight_ == 0 ||
                (in_flight_ + size <= AHEAD_BYTES && files_in_flight_ < AHEAD_FILES)) {
                in_flight_ += size;
                ++files_in_flight_;
                return next_job_++;
            }
            cv_.wait(lk);
        }
    }

    void work() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            size_t i = take_job(lk);
            if (i >= entries_.size()) return;
            lk.unlock();
            compress_ahead(i);
            lk.lock();
            ready_[i] = 1;
            cv_.notify_all();
        }
    }

    // Deflates entry i into its slot. Only the worker that took the job
    // touches slots_[i] until ready_[i] is set.
    void compress_ahead(size_t i) {
        slots_[i].reset(new (std::nothrow) Compressed);
        if (!slots_[i]) return;  // the writer books it as memory run out
        Compressed& c = *slots_[i];
        try {
            FdGuard fd = open_for_packing(entries_[i], c);
            if (!c.result && !c.left_out) {
                c.result =
                    deflate_whole(fd.get(), static_cast<unsigned long long>(c.st.st_size), c);
            }
        } catch (const std::bad_alloc&) {
            c.data = std::string();
            c.result = KALTO_ZIP_ERR_RESOURCES;
        }
    }

    // Writes member i: deflated ahead by a worker, or here when the file is
    // large or there are no workers.
    int write_entry(size_t i) {
        if (!ahead_[i] || threads_.empty()) {
            if (ahead_[i]) {
                std::lock_guard<std::mutex> lk(mu_);
                if (next_job_ <= i) next_job_ = i + 1;
            }
            Compressed c;
            return settle(i, pack_streaming(zf_, entries_[i], c), c);
        }
        {
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait(lk, [&] { return ready_[i] != 0; });
        }
        int result;
        if (slots_[i]) {
            result = settle(i, pack_compressed(zf_, entries_[i], *slots_[i]), *slots_[i]);
        } else {
            result = settle(i, KALTO_ZIP_ERR_RESOURCES, Compressed());
        }
        slots_[i].reset();  // release the memory before more is taken
        {
            std::lock_guard<std::mutex> lk(mu_);
            in_flight_ -= entries_[i].size;
            --files_in_flight_;
        }
        cv_.notify_all();
        return result;
    }
};

// Reads the end records of an archive we just wrote: the number of
// directory entries, the directory's size and offset. False when they are
// not where our own archives have them.
bool read_directory_position(int fd, uint64_t size, uint64_t& entries, uint64_t& cd_size,
                             uint64_t& cd_off, bool& zip64_end) {
    zip64_end = false;
    // Our archives carry no comment, so the end record is the last bytes.
    unsigned char eocd[END_LEN];
    if (size < sizeof eocd || !pread_full(fd, eocd, sizeof eocd, size - sizeof eocd) ||
        le32(eocd) != SIG_END) {
        return false;
    }
    entries = le16(eocd + 10);
    cd_size = le32(eocd + 12);
    cd_off = le32(eocd + 16);
    if (entries != ZIP64_MARK16 && cd_size != ZIP64_MARK && cd_off != ZIP64_MARK) return true;
    unsigned char loc[ZIP64_LOCATOR_LEN], rec[ZIP64_END_LEN];
    if (size < END_LEN + ZIP64_LOCATOR_LEN ||
        !pread_full(fd, loc, sizeof loc, size - END_LEN - ZIP64_LOCATOR_LEN) ||
        le32(loc) != SIG_ZIP64_LOCATOR) {
        // Without ZIP64 end records only a full count is allowed: minizip
        // writes 65,535 and more so.
        return cd_size != ZIP64_MARK && cd_off != ZIP64_MARK;
    }
    if (!pread_full(fd, rec, sizeof rec, le64(loc + 8)) || le32(rec) != SIG_ZIP64_END) {
        return false;
    }
    entries = le64(rec + 32);
    cd_size = le64(rec + 40);
    cd_off = le64(rec + 48);
    zip64_end = true;
    return true;
}

// minizip writes the ZIP64 end records only when the directory's offset
// needs them, and a count of 65,535 or more only as the full 16 bits of the
// plain end record. An archive of that many members gets them here: the
// ZIP64 end record and its locator go where the plain end record was (our
// archives carry no comment), followed by a plain end record that sends
// readers to them. 0 or the errno of the failure.
int add_zip64_end(int fd, uint64_t members) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t entries, cd_size, cd_off;
    bool zip64_end;
    if (!read_directory_position(fd, size, entries, cd_size, cd_off, zip64_end)) return EIO;
    if (zip64_end) return entries == members ? 0 : EIO;
    if (members < ZIP64_MARK16) return entries == members ? 0 : EIO;
    const uint64_t rec_pos = cd_off + cd_size;
    if (rec_pos != size - END_LEN) return EIO;
    unsigned char out[ZIP64_END_LEN + ZIP64_LOCATOR_LEN + END_LEN] = {};
    auto put = [&out](size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
        }
    };
    put(0, SIG_ZIP64_END, 4);
    put(4, ZIP64_END_LEN - 12, 8);  // the record's size after this field
    put(12, (HOST_UNIX << 8) | VERSION_ZIP64, 2);
    put(14, VERSION_ZIP64, 2);
    // Bytes 16..23: this disk and the directory's disk, both 0.
    put(24, members, 8);
    put(32, members, 8);
    put(40, cd_size, 8);
    put(48, cd_off, 8);
    const size_t loc = ZIP64_END_LEN;
    put(loc, SIG_ZIP64_LOCATOR, 4);
    put(loc + 8, rec_pos, 8);
    put(loc + 16, 1, 4);  // disks in all
    const size_t end = loc + ZIP64_LOCATOR_LEN;
    put(end, SIG_END, 4);
    put(end + 8, ZIP64_MARK16, 2);
    put(end + 10, ZIP64_MARK16, 2);
    put(end + 12, cd_size >= ZIP64_MARK ? ZIP64_MARK : cd_size, 4);
    put(end + 16, cd_off >= ZIP64_MARK ? ZIP64_MARK : cd_off, 4);
    if (!pwrite_full(fd, out, sizeof out, rec_pos)) return errno ? errno : EIO;
    return 0;
}

// minizip writes the value 45 over the whole "version made by" field of
// every entry that needs ZIP64 fields in the central directory, losing the
// host byte that tells readers the external attributes hold a Unix mode.
// This puts the host byte back on every entry of an archive we just wrote.
int restore_unix_host(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return KALTO_ZIP_ERR_WRITE;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t entries, cd_size, cd_off;
    bool zip64_end;
    if (!read_directory_position(fd, size, entries, cd_size, cd_off, zip64_end)) {
        return KALTO_ZIP_ERR_WRITE;
    }
    if (cd_off > size || cd_size > size - cd_off) return KALTO_ZIP_ERR_WRITE;
    std::vector<unsigned char> cd(static_cast<size_t>(cd_size));
    if (!pread_full(fd, cd.data(), cd.size(), cd_off)) return KALTO_ZIP_ERR_WRITE;
    bool changed = false;
    size_t i = 0;
    for (uint64_t e = 0; e < entries; ++e) {
        if (cd.size() - i < CENTRAL_HEADER_LEN || le32(&cd[i]) != SIG_CENTRAL_HEADER) {
            return KALTO_ZIP_ERR_WRITE;
        }
        if (cd[i + 5] != HOST_UNIX) {
            cd[i + 5] = HOST_UNIX;
            changed = true;
        }
        i += CENTRAL_HEADER_LEN + static_cast<size_t>(le16(&cd[i + 28])) + le16(&cd[i + 30]) +
             le16(&cd[i + 32]);
        if (i > cd.size()) return KALTO_ZIP_ERR_WRITE;
    }
    if (changed && !pwrite_full(fd, cd.data(), cd.size(), cd_off)) return KALTO_ZIP_ERR_WRITE;
    return 0;
}

}  // namespace

void set_zip64_threshold(unsigned long long bytes) { zip64_threshold.store(bytes); }

void set_pack_workers(unsigned n) { pack_workers.store(n); }

void set_whole_level(int level) {
    whole_level.store(level >= 1 && level <= 12 ? level : DEFAULT_WHOLE_LEVEL);
}

void set_small_level(int level) {
    small_level.store(level >= 1 && level <= 12 ? level : DEFAULT_SMALL_LEVEL);
}

int pack(const std::string& zipfile, const std::vector<std::string>& files, ZipReport& report) {
    // A new archive every time: nothing of an earlier one survives, even when
    // this request fails.
    if (::unlink(zipfile.c_str()) != 0 && errno != ENOENT) {
        report.reason = because("the earlier archive can't be removed", errno);
        return KALTO_ZIP_ERR_WRITE;
    }

    std::vector<PackEntry> entries;
    int r = collect_pack_entries(files, entries, report);
    if (r) return r;

    // A fresh file, never one reached through a link or a pipe put there.
    FdGuard out(create_slot_file(zipfile.c_str(), 0666));
    if (out.get() < 0) {
        report.reason = because("the archive can't be created", errno);
        return KALTO_ZIP_ERR_WRITE;
    }
    ZipWriter zw(out.get());
    if (!zw.get()) {
        report.reason = because("the archive can't be created", errno ? errno : ENOMEM);
        ::unlink(zipfile.c_str());
        return KALTO_ZIP_ERR_WRITE;
    }
    Packer packer(zw, entries, report);
    r = packer.run();
    if (r == 0 && packer.written() == 0) {
        report.reason = "nothing on the list was still a regular file when it was packed";
        r = KALTO_ZIP_ERR_NOTHING_TO_PACK;
    }
    if (r == 0 && !zw.close()) {
        report.reason = cannot_write(zw.error());
        r = KALTO_ZIP_ERR_WRITE;
    }
    if (r == 0) {
        // The end records are read back and mended through a descriptor of
        // the same file opened for reading too.
        FdGuard rw(::open(zipfile.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat a, b;
        int err = 0;
        if (rw.get() < 0) {
            err = errno;
        } else if (fstat(rw.get(), &a) != 0 || fstat(out.get(), &b) != 0 || a.st_ino != b.st_ino ||
                   a.st_dev != b.st_dev) {
            err = EIO;
        } else {
            err = add_zip64_end(rw.get(), packer.written());
        }
        bool zip64 = std::any_of(entries.begin(), entries.end(), [](const PackEntry& e) {
            return e.size >= zip64_threshold.load();
        });
        if (!err && (zip64 || static_cast<unsigned long long>(a.st_size) >= PLAIN_LIMIT)) {
            if (restore_unix_host(rw.get())) err = errno ? errno : EIO;
        }
        if (!err && !rw.close()) err = errno;
        if (err) {
            report.reason = cannot_write(err);
            r = KALTO_ZIP_ERR_WRITE;
        }
    }
    if (r) {
        zw.close();
        ::unlink(zipfile.c_str());
    }
    return r;
}

}  // namespace zipimpl
