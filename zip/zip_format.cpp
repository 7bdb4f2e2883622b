// The ZIP record format: fields, dates, extra fields, and reading members.
#include "zip/zip_format.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "zip/kalto_zip.h"

namespace zipimpl {

namespace {

// Closes the current member of an archive on every path out.
class MemberReader {
  public:
    // Opens the member the directory cursor of uf stands on. open_ keeps the outcome, so a member
    // that failed to open is not closed by the destructor.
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
        // Cleared before the close, whatever its result, so the destructor does not close the
        // member a second time.
        open_ = false;
        return unzCloseCurrentFile(uf_) == UNZ_OK;
    }

  private:
    unzFile uf_;
    bool open_;
};

}  // namespace

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift: as an int, a top byte of 0x80 or more shifted by 24 would
// not fit.
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) {
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

ssize_t read_full(int fd, unsigned char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Bytes gathered so far are dropped, and errno is still the one read() set, which
            // deflate_file saves as the cause.
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool pread_full(int fd, void* buf, size_t n, uint64_t off) {
    unsigned char* p = static_cast<unsigned char*>(buf);
    while (n) {
        // off_t is signed, so a larger offset, which a damaged archive can name, would turn
        // negative in the cast. Tested again each round because off advances.
        if (off > static_cast<uint64_t>(INT64_MAX)) return false;
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        // Unlike in read_full, end of file is a failure here: the caller asked for a record or
        // piece that must be there in full.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

bool pwrite_full(int fd, const void* buf, size_t n, uint64_t off) {
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    while (n) {
        if (off > static_cast<uint64_t>(INT64_MAX)) return false;
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (w < 0 && errno == EINTR) continue;
        // A write that makes no progress counts as a failure; otherwise the loop could spin for
        // ever.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        off += static_cast<uint64_t>(w);
    }
    return true;
}

// Packs year - 1980 from bit 25, month from 21, day from 16, hour from 11, minute from 5 and half
// the seconds in the lowest five bits. 2024-03-15 13:45:31 becomes 44, 3, 15, 13, 45, 15 and reads
// back as 13:45:30.
uLong dos_date(time_t t) {
    struct tm tm;
    if (!localtime_r(&t, &tm)) return (1u << 21) | (1u << 16);  // 1980-01-01
    int year = tm.tm_year + 1900;
    if (year < 1980) return (1u << 21) | (1u << 16);
    if (year > 2107) {
        // The last moment the field can express: 2107-12-31 23:59:58.
        return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    }
    return (static_cast<uLong>(year - 1980) << 25) | (static_cast<uLong>(tm.tm_mon + 1) << 21) |
           (static_cast<uLong>(tm.tm_mday) << 16) | (static_cast<uLong>(tm.tm_hour) << 11) |
           (static_cast<uLong>(tm.tm_min) << 5) | (static_cast<uLong>(tm.tm_sec / 2));
}

time_t from_dos_date(uLong d) {
    struct tm tm {};
    // The field counts from 1980 and tm_year from 1900, hence 80: a field of 44 gives 124, the
    // year 2024.
    tm.tm_year = static_cast<int>((d >> 25) & 0x7f) + 80;
    // A month field of 0 gives -1 here, which mktime normalises to December of the year before
    // instead of failing.
    tm.tm_mon = static_cast<int>((d >> 21) & 0x0f) - 1;
    tm.tm_mday = static_cast<int>((d >> 16) & 0x1f);
    tm.tm_hour = static_cast<int>((d >> 11) & 0x1f);
    tm.tm_min = static_cast<int>((d >> 5) & 0x3f);
    tm.tm_sec = static_cast<int>(d & 0x1f) * 2;
    // Lets mktime work out whether summer time applied on that date, as the field does not say.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Walks the blocks, each a two-byte tag, a two-byte length and that many bytes of data. `out` is
// set only when the result is true.
bool extra_mtime(const unsigned char* p, size_t n, time_t& out) {
    size_t i = 0;
    while (i + 4 <= n) {
        unsigned tag = le16(p + i);
        size_t len = le16(p + i + 2);
        i += 4;
        // The length runs past the end of the field, so no later block can be located. i never
        // exceeds n, so the subtraction cannot wrap.
        if (len > n - i) return false;
        // Five bytes are the flags and a 32-bit time; flag bit 0 says that the modification time
        // is present. A block without it is skipped and the walk goes on.
        if (tag == EXTRA_TIMESTAMP && len >= 5 && (p[i] & 1)) {
            // The step through int32_t keeps the sign: 0xFFFFFFFF becomes -1, the second before
            // 1970, not a date in 2106.
            out = static_cast<time_t>(static_cast<int32_t>(le32(p + i + 1)));
            return true;
        }
        i += len;
    }
    return false;
}

size_t timestamp_block(time_t t, unsigned char (&out)[TIMESTAMP_BLOCK_LEN]) {
    if (t < INT32_MIN || t > INT32_MAX) return 0;
    uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(t));
    // The length of 5 counts the flags byte and the four time bytes, not the four bytes of tag and
    // length before them, which makes 9 in all. For t = 1 the bytes are 55 54 05 00 01 01 00 00
    // 00.
    const unsigned char blk[TIMESTAMP_BLOCK_LEN] = {EXTRA_TIMESTAMP & 0xff,
                                                    EXTRA_TIMESTAMP >> 8,
                                                    5,
                                                    0,
                                                    1,  // flags: modification time only
                                                    static_cast<unsigned char>(v),
                                                    static_cast<unsigned char>(v >> 8),
                                                    static_cast<unsigned char>(v >> 16),
                                                    static_cast<unsigned char>(v >> 24)};
    memcpy(out, blk, sizeof blk);
    return sizeof blk;
}

// The first block with the tag wins. The pointer leads into `ex`, so it holds only while that
// vector is unchanged; `len` is left alone when null is returned.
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

// Decodes each sequence to its code point and then checks the value. When the result is false,
// `non_ascii` covers only the bytes before the scan stopped.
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
        // Number of continuation bytes that follow the lead byte; also the index into min_cp
        // below.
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
        // i + n is the index of the sequence's last byte, so a string cut off inside a character
        // is refused before the bytes are read.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const uint32_t min_cp[4] = {0, 0x80, 0x800, 0x10000};
        // The minimum rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes
        // must reach.
        if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::string because(const char* what, int err) { return std::string(what) + ": " + strerror(err); }

ZipWriter::ZipWriter(const char* path) : zf_(zipOpen64(path, APPEND_STATUS_CREATE)) {}

ZipWriter::~ZipWriter() {
    if (zf_) zipClose(zf_, nullptr);
}

bool ZipWriter::close() {
    zipFile zf = zf_;
    // Cleared first, so a second close() returns false without touching the handle and the
    // destructor leaves it alone.
    zf_ = nullptr;
    return zf && zipClose(zf, nullptr) == ZIP_OK;
}

bool readable(const Member& m) {
    return !(m.fi.flag & FLAG_ENCRYPTED) &&
           (m.fi.compression_method == 0 || m.fi.compression_method == Z_DEFLATED);
}

// Neither a failed open nor a failed allocation throws; ok() tests all four members afterwards.
Archive::Archive(const char* path)
    : uf_(unzOpen64(path)),
      fd_(::open(path, O_RDONLY | O_CLOEXEC)),
      in_(new (std::nothrow) unsigned char[IO_CHUNK]),
      out_(new (std::nothrow) unsigned char[IO_CHUNK]) {}

Archive::~Archive() {
    if (uf_) unzClose(uf_);
}

int Archive::describe(Member& m) {
    // Names and extra fields have 16-bit lengths; the I/O buffers are
    // larger and free while no member is read.
    static_assert(IO_CHUNK > 65536);
    char* name = reinterpret_cast<char*>(out_.get());
    unsigned char* extra = in_.get();
    // The name buffer has one byte more than the longest name, for the terminator.
    if (unzGetCurrentFileInfo64(uf(), &m.fi, name, 65536, extra, 65535, nullptr, 0) != UNZ_OK) {
        return KALTO_ZIP_ERR_BAD_ARCHIVE;
    }
    m.name.assign(name, std::min<size_t>(m.fi.size_filename, 65535));
    m.extra.assign(extra, extra + std::min<size_t>(m.fi.size_file_extra, 65535));
    m.usize = m.fi.uncompressed_size;
    m.csize = m.fi.compressed_size;
    m.zip64_layout = false;
    size_t blk_len = 0;
    const unsigned char* blk = find_extra(m.extra, EXTRA_ZIP64, blk_len);
    // minizip's values stand. local_offset is not set on this path; only read_zip64 uses it, and
    // zip64_layout is false here.
    if (!blk) return 0;

    // The central entry itself tells which values live in the block.
    unsigned char ce[CENTRAL_HEADER_LEN];
    uint64_t pos = unzGetOffset64(uf());
    if (!pread_full(fd_.get(), ce, sizeof ce, pos) || le32(ce) != SIG_CENTRAL_HEADER ||
        le16(ce + 28) != m.fi.size_filename) {
        return KALTO_ZIP_ERR_BAD_ARCHIVE;
    }
    uint32_t c32 = le32(ce + 20), u32 = le32(ce + 24), off32 = le32(ce + 42);
    m.local_offset = off32;
    size_t at = 0;
    // Takes the next 8-byte value of the block and moves on; false when the block is too short.
    auto take = [&](uint64_t& v) {
        if (at + 8 > blk_len) return false;
        v = le64(blk + at);
        at += 8;
        return true;
    };
    // The block holds only the values marked in the entry, in this fixed order. With the
    // uncompressed size and the offset marked, they sit at bytes 0 and 8, so reordering these
    // lines would mix them up.
    if (u32 == ZIP64_MARK && !take(m.usize)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    if (c32 == ZIP64_MARK && !take(m.csize)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    if (off32 == ZIP64_MARK && !take(m.local_offset)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    m.zip64_layout = u32 == ZIP64_MARK || c32 == ZIP64_MARK || off32 == ZIP64_MARK;
    return 0;
}

// m must describe the member minizip's cursor stands on, since the plain path reads from that
// cursor. Size and CRC are judged only at the end, so the sink may already hold data when this
// fails.
int Archive::read(const Member& m, const ByteSink& sink) {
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

int Archive::read_zip64(const Member& m, const ByteSink& sink) {
    unsigned char lh[LOCAL_HEADER_LEN];
    if (!pread_full(fd_.get(), lh, sizeof lh, m.local_offset) || le32(lh) != SIG_LOCAL_HEADER) {
        return KALTO_ZIP_ERR_BAD_ARCHIVE;
    }
    // Both lengths come from the local header, whose extra field may differ in length from the
    // central one. Offset 1000 with a 5-byte name and 20 extra bytes puts the data at 1055.
    uint64_t pos = m.local_offset + LOCAL_HEADER_LEN + le16(lh + 26) + le16(lh + 28);
    uint64_t left = m.csize;
    uint64_t total = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    if (m.fi.compression_method == 0) {
        // The loop below counts down csize while total is later set to usize, so the two must
        // agree for stored data.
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
        // Negative window bits select a raw deflate stream, without zlib's header and checksum, as
        // ZIP members hold it.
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
            // total never exceeds usize, so the subtraction in the next test cannot wrap. With 100
            // declared and 90 delivered, a piece of 20 is refused whole.
            size_t have = IO_CHUNK - zs.avail_out;
            // Never deliver more than the declared size.
            if (have > m.usize - total) {
                result = KALTO_ZIP_ERR_BAD_ARCHIVE;
                break;
            }
            crc = crc32(crc, out_.get(), static_cast<uInt>(have));
            // No break is needed: the loop condition sees the result, and the code survives even
            // if this was the stream's last piece.
            if (have && !sink(out_.get(), have)) result = KALTO_ZIP_ERR_WRITE;
            total += have;
        }
        // Every exit from the loop passes here, so zlib's state is freed on failures too.
        inflateEnd(&zs);
        if (result) return result;
    }
    // Catches a stream that ended properly but before the declared size, and data that does not
    // match the directory's CRC.
    if (total != m.usize || crc != m.fi.crc) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    return 0;
}

}  // namespace zipimpl
