// The ZIP record format: fields, dates, extra fields, and reading members.
#include "zip/zip_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "zip/kalto_zip.h"

namespace zipimpl {

// Decodes and encodes the little-endian records of ZIP archives, reads members, and gives minizip
// its output functions. An Archive is opened by its constructor, and open_directory must succeed
// before anything else: it finds the end record and sets the directory's bounds. After that next,
// or entry_at for a known position, parses entries through a sliding window (want, dir_buf_) into
// a Member, and read, read_stored or extent follow that Member to its local header through
// data_start. The window and the buffers in_ and out_ belong to the Archive, so next, entry_at and
// read must not run at once on the same object.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// The low half comes first: bytes 01 00 00 00 02 00 00 00 give 1 + 2 * 2^32.
uint64_t le64(const unsigned char* p) {
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// Returns the bytes read, fewer than n only when the file ended first, or -1 with errno set. It
// reads from the descriptor's own position, so successive calls continue where the last one
// stopped.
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

// Unlike read_full this is all or nothing: an end of file before n bytes counts as failure, though
// part of buf may be filled by then. The descriptor's position is neither used nor moved.
bool pread_full(int fd, void* buf, size_t n, uint64_t off) {
    unsigned char* p = static_cast<unsigned char*>(buf);
    while (n) {
        // Offsets can come straight from archive fields, and one above INT64_MAX would turn
        // negative in the cast to off_t.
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

bool pwrite_full(int fd, const void* buf, size_t n, uint64_t off) {
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    while (n) {
        if (off > static_cast<uint64_t>(INT64_MAX)) return false;
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure too, since trying again could loop forever.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        off += static_cast<uint64_t>(w);
    }
    return true;
}

// Packs local time into the 32-bit DOS form: year since 1980 from bit 25, month from 21, day from
// 16, hour from 11, minute from 5, and seconds halved. An odd second is lost: 31 is stored as 15
// and reads back as 30. Times outside the years 1980 to 2107 are clamped to the nearest end of
// that range.
uLong dos_date(time_t t) {
    struct tm tm;
    if (!localtime_r(&t, &tm)) return (1u << 21) | (1u << 16);  // 1980-01-01
    int year = tm.tm_year + 1900;
    if (year < 1980) return (1u << 21) | (1u << 16);
    if (year > 2107) {
        // 127 is the largest value of the seven year bits (1980 + 127 = 2107), and 29 stands for
        // second 58.
        return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    }
    return (static_cast<uLong>(year - 1980) << 25) | (static_cast<uLong>(tm.tm_mon + 1) << 21) |
           (static_cast<uLong>(tm.tm_mday) << 16) | (static_cast<uLong>(tm.tm_hour) << 11) |
           (static_cast<uLong>(tm.tm_min) << 5) | (static_cast<uLong>(tm.tm_sec / 2));
}

time_t from_dos_date(uLong d) {
    struct tm tm {};
    // tm_year counts from 1900 and the DOS year from 1980, hence the 80.
    tm.tm_year = static_cast<int>((d >> 25) & 0x7f) + 80;
    tm.tm_mon = static_cast<int>((d >> 21) & 0x0f) - 1;
    tm.tm_mday = static_cast<int>((d >> 16) & 0x1f);
    tm.tm_hour = static_cast<int>((d >> 11) & 0x1f);
    tm.tm_min = static_cast<int>((d >> 5) & 0x3f);
    tm.tm_sec = static_cast<int>(d & 0x1f) * 2;
    // The DOS form does not tell whether daylight saving time was in force; -1 lets mktime work it
    // out for that date.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Walks the extra field block by block, each a 2-byte tag and a 2-byte length before its data, up
// to the first timestamp block that carries a modification time. Returns false and leaves out
// alone when there is none or when a length runs past the end.
bool extra_mtime(const unsigned char* p, size_t n, time_t& out) {
    size_t i = 0;
    while (i + 4 <= n) {
        unsigned tag = le16(p + i);
        size_t len = le16(p + i + 2);
        i += 4;
        if (len > n - i) return false;
        // Five bytes are needed, the flag byte and a 4-byte time; bit 0 of the flags says that the
        // modification time is there.
        if (tag == EXTRA_TIMESTAMP && len >= 5 && (p[i] & 1)) {
            // Going through int32_t keeps the sign, so FF FF FF FF is -1, one second before 1970.
            out = static_cast<time_t>(static_cast<int32_t>(le32(p + i + 1)));
            return true;
        }
        i += len;
    }
    return false;
}

// Returns the length of the block, or 0 with out untouched when the time does not fit the signed
// 32-bit field; the block must then be left out.
size_t timestamp_block(time_t t, unsigned char (&out)[TIMESTAMP_BLOCK_LEN]) {
    if (t < INT32_MIN || t > INT32_MAX) return 0;
    uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(t));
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

// Finds the first block with this tag. The result points into ex, just behind the block's 4-byte
// head, and holds only as long as ex is not changed. A block that claims more than what is left
// ends the search with null, even if len bytes of it are present.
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

// Checks strictly: sequences cut short, overlong forms, surrogates and values above 0x10FFFF are
// refused. non_ascii is set as soon as a byte of 0x80 or more is met, so it may be true when the
// result is false.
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
        // The lead byte gives n, the count of continuation bytes, and the top bits of cp. C3 A9
        // has n = 1 and cp = 3, then 3 * 64 + 0x29 = 0xE9.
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
        // The last byte needed is at i + n, so it must lie below the size.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const uint32_t min_cp[4] = {0, 0x80, 0x800, 0x10000};
        // min_cp[n] is the smallest value that needs n continuation bytes. C0 80 decodes to 0,
        // below 0x80, and is refused as overlong.
        if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::string because(const char* what, int err) { return std::string(what) + ": " + strerror(err); }

namespace {

// The stream functions of ZipWriter: minizip's "file name" is a pointer to
// the descriptor to write, its opaque the ZipWriter that notes failures.
voidpf ZCALLBACK writer_open(voidpf, const void* fdp, int) {
    // The stream gets a duplicate, so the fclose in writer_close leaves the caller's descriptor
    // open. Both share one file position.
    int fd = ::dup(*static_cast<const int*>(fdp));
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "wb");
    if (!f) ::close(fd);
    return f;
}

uLong ZCALLBACK writer_read(voidpf, voidpf stream, void* buf, uLong size) {
    return static_cast<uLong>(fread(buf, 1, size, static_cast<FILE*>(stream)));
}

uLong ZCALLBACK writer_write(voidpf opaque, voidpf stream, const void* buf, uLong size) {
    // Cleared first so that an old errno is not taken for the cause; when the failure sets none,
    // EIO stands in.
    errno = 0;
    size_t n = fwrite(buf, 1, size, static_cast<FILE*>(stream));
    if (n != size) static_cast<ZipWriter*>(opaque)->note_error(errno ? errno : EIO);
    return static_cast<uLong>(n);
}

ZPOS64_T ZCALLBACK writer_tell(voidpf, voidpf stream) {
    off_t at = ftello(static_cast<FILE*>(stream));
    return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
}

long ZCALLBACK writer_seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
                 : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                    : SEEK_SET;
    if (offset > static_cast<ZPOS64_T>(INT64_MAX)) return -1;
    if (fseeko(static_cast<FILE*>(stream), static_cast<off_t>(offset), whence) == 0) return 0;
    // A seek flushes what is buffered: a full disk shows here.
    static_cast<ZipWriter*>(opaque)->note_error(errno ? errno : EIO);
    return -1;
}

int ZCALLBACK writer_close(voidpf opaque, voidpf stream) {
    errno = 0;
    // fclose writes out what is still buffered, so a failed write may show only here.
    if (fclose(static_cast<FILE*>(stream)) == 0) return 0;
    static_cast<ZipWriter*>(opaque)->note_error(errno ? errno : EIO);
    return EOF;
}

int ZCALLBACK writer_error(voidpf, voidpf stream) { return ferror(static_cast<FILE*>(stream)); }

}  // namespace

// funcs_.opaque holds this object's address and the callbacks use it, so the object must not move
// while the archive is open. The address of fd is needed only during zipOpen2_64, where
// writer_open reads it. With a negative fd nothing is opened.
ZipWriter::ZipWriter(int fd) {
    funcs_.zopen64_file = writer_open;
    funcs_.zread_file = writer_read;
    funcs_.zwrite_file = writer_write;
    funcs_.ztell64_file = writer_tell;
    funcs_.zseek64_file = writer_seek;
    funcs_.zclose_file = writer_close;
    funcs_.zerror_file = writer_error;
    funcs_.opaque = this;
    if (fd >= 0) zf_ = zipOpen2_64(&fd, APPEND_STATUS_CREATE, nullptr, &funcs_);
}

// Finishes an archive that close() has not taken care of, but the result is lost here; whoever
// needs it must call close() first.
ZipWriter::~ZipWriter() {
    if (zf_) zipClose(zf_, nullptr);
}

// True only if minizip finished the archive and err_ is zero. zf_ is cleared before zipClose, so
// the destructor does not close it a second time, and another call of close() returns false.
bool ZipWriter::close() {
    zipFile zf = zf_;
    zf_ = nullptr;
    return zf && zipClose(zf, nullptr) == ZIP_OK && err_ == 0;
}

bool readable(const Member& m) {
    return !(m.flag & FLAG_ENCRYPTED) && (m.method == 0 || m.method == Z_DEFLATED);
}

// O_NONBLOCK keeps the open from waiting on a named pipe for a writer; open_directory then refuses
// whatever is not a regular file. The nothrow allocations leave null pointers instead of throwing,
// so ok() is to be asked before use.
Archive::Archive(const char* path)
    : fd_(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)),
      in_(new (std::nothrow) unsigned char[IO_CHUNK]),
      out_(new (std::nothrow) unsigned char[IO_CHUNK]),
      dir_buf_(new (std::nothrow) unsigned char[IO_CHUNK]) {}

// Finds the end record from the back of the file, lets a ZIP64 end record replace its count, size
// and offset, and derives where the directory really lies. Returns 0 with the walk placed at the
// first entry, or an error code.
int Archive::open_directory() {
    struct stat st;
    if (fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    file_size_ = static_cast<uint64_t>(st.st_size);
    // Also keeps tail - END_LEN below from wrapping.
    if (file_size_ < END_LEN) return KALTO_ZIP_ERR_BAD_ARCHIVE;

    // The end record is in the last 22 bytes plus a comment of at most
    // 65,535 bytes; the last signature whose comment fits is taken.
    size_t tail = static_cast<size_t>(std::min<uint64_t>(file_size_, END_LEN + 65535));
    static_assert(IO_CHUNK >= END_LEN + 65535);
    unsigned char* t = in_.get();
    uint64_t tail_off = file_size_ - tail;
    if (!pread_full(fd_.get(), t, tail, tail_off)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    // One past the first place to try, because the loop condition counts down before the body
    // runs. With a 100-byte file and no comment, at starts as 79 and position 78 is tested first,
    // where 78 + 22 + 0 <= 100 holds.
    size_t at = tail - END_LEN + 1;
    bool found = false;
    while (at-- > 0) {
        if (le32(t + at) == SIG_END && at + END_LEN + le16(t + at + 20) <= tail) {
            found = true;
            break;
        }
    }
    if (!found) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    const unsigned char* e = t + at;
    const uint64_t end_pos = tail_off + at;
    if (le16(e + 4) != 0 || le16(e + 6) != 0) return KALTO_ZIP_ERR_BAD_ARCHIVE;  // multi-disk
    uint64_t entries = le16(e + 10);
    uint64_t cd_size = le32(e + 12);
    uint64_t cd_off = le32(e + 16);
    uint64_t cd_record_end = end_pos;  // where the directory's records end

    unsigned char loc[ZIP64_LOCATOR_LEN];
    // The locator, if there is one, sits right before the end record; the size test keeps the
    // subtraction from wrapping when the file is too short to hold one.
    if (end_pos >= ZIP64_LOCATOR_LEN &&
        pread_full(fd_.get(), loc, sizeof loc, end_pos - ZIP64_LOCATOR_LEN) &&
        le32(loc) == SIG_ZIP64_LOCATOR) {
        const uint64_t loc_pos = end_pos - ZIP64_LOCATOR_LEN;
        if (loc_pos < ZIP64_END_LEN) return KALTO_ZIP_ERR_BAD_ARCHIVE;
        // The ZIP64 end record directly precedes its locator (its size
        // field tells of any extensible data); the locator's offset is
        // relative to the archive proper.
        uint64_t rec_pos = le64(loc + 8);
        unsigned char rec[ZIP64_END_LEN];
        uint64_t expect = loc_pos - ZIP64_END_LEN;
        if (!pread_full(fd_.get(), rec, sizeof rec, expect) || le32(rec) != SIG_ZIP64_END) {
            // Extensible data after the record: go by the locator.
            if (rec_pos >= loc_pos || !pread_full(fd_.get(), rec, sizeof rec, rec_pos) ||
                le32(rec) != SIG_ZIP64_END) {
                return KALTO_ZIP_ERR_BAD_ARCHIVE;
            }
            expect = rec_pos;
        }
        entries = le64(rec + 32);
        cd_size = le64(rec + 40);
        cd_off = le64(rec + 48);
        cd_record_end = expect;
        count_known_ = true;
    } else {
        // A full plain count without ZIP64 records: some writers leave the
        // true count to the directory itself.
        count_known_ = entries != ZIP64_MARK16;
    }
    // Written as two comparisons so that large 64-bit values cannot overflow a sum of offset and
    // size.
    if (cd_size > cd_record_end || cd_off > cd_record_end - cd_size) {
        return KALTO_ZIP_ERR_BAD_ARCHIVE;
    }
    // The directory is taken to end where the end records begin, so any difference from the stated
    // offset is data put in front of the archive. With records ending at 1500, a size of 200 and a
    // stated offset of 1000, shift_ is 300 and the directory starts at 1300.
    shift_ = cd_record_end - cd_size - cd_off;
    cd_start_ = cd_off + shift_;
    cd_end_ = cd_record_end;
    entries_ = entries;
    // Every entry takes at least its fixed part.
    if (count_known_ && entries_ > cd_size / CENTRAL_HEADER_LEN) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    rewind();
    return 0;
}

// Empties the window and places it at the first entry, so the next want() reads afresh.
void Archive::rewind() {
    buf_off_ = cd_start_;
    buf_len_ = 0;
    buf_pos_ = 0;
    walked_ = 0;
}

// Makes n bytes available at buf_pos_, or returns false when the directory ends first or a read
// fails. It may move the window's contents, so pointers into dir_buf_ taken earlier are stale
// afterwards. n must not exceed IO_CHUNK. The file position buf_off_ + buf_pos_ stays the same:
// with buf_pos_ 980 and buf_len_ 1000, the last 20 bytes move to the front and buf_off_ grows by
// 980.
bool Archive::want(size_t n) {
    if (buf_len_ - buf_pos_ >= n) return true;
    // Keep what is left, read on behind it.
    size_t keep = buf_len_ - buf_pos_;
    memmove(dir_buf_.get(), dir_buf_.get() + buf_pos_, keep);
    buf_off_ += buf_pos_;
    buf_pos_ = 0;
    buf_len_ = keep;
    // Reading stops at cd_end_, so the end records are never parsed as entries.
    uint64_t avail = cd_end_ - (buf_off_ + buf_len_);
    size_t room = IO_CHUNK - buf_len_;
    size_t take = static_cast<size_t>(std::min<uint64_t>(avail, room));
    if (take && !pread_full(fd_.get(), dir_buf_.get() + buf_len_, take, buf_off_ + buf_len_)) {
        return false;
    }
    buf_len_ += take;
    return buf_len_ >= n;
}

// Returns 1 with m filled, 0 at the end, or an error code. Error codes are positive as well, so
// callers must compare with 1 instead of testing for non-zero.
int Archive::next(Member& m) {
    if (count_known_ && walked_ == entries_) return 0;
    // Without a reliable count the walk ends where the directory's bytes end, and it must have met
    // at least the 65,535 entries that the full plain count stands for.
    if (!count_known_ && buf_off_ + buf_pos_ == cd_end_) {
        return walked_ >= entries_ ? 0 : KALTO_ZIP_ERR_BAD_ARCHIVE;
    }
    int r = parse_entry(m);
    if (r != 1) return r;
    ++walked_;
    // The count promises more entries than there are bytes for. With entries_ at 3 and the bytes
    // used up after the second, the second call already fails.
    if (count_known_ && walked_ < entries_ && buf_off_ + buf_pos_ >= cd_end_) {
        return KALTO_ZIP_ERR_BAD_ARCHIVE;
    }
    return 1;
}

// Parses the entry at an absolute file position, which must be the start of a directory record. It
// moves the window but leaves walked_ alone, so a walk with next() has to begin again with
// rewind().
int Archive::entry_at(uint64_t where, Member& m) {
    if (where < cd_start_ || where >= cd_end_) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    buf_off_ = where;
    buf_len_ = 0;
    buf_pos_ = 0;
    return parse_entry(m);
}

// Reads one entry in two steps, first the fixed part for the three variable lengths, then the
// whole record. buf_pos_ moves on only on success; after a failure m may be partly filled.
int Archive::parse_entry(Member& m) {
    static_assert(IO_CHUNK >= CENTRAL_HEADER_LEN + 3 * 65535);
    if (!want(CENTRAL_HEADER_LEN)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    const unsigned char* c = dir_buf_.get() + buf_pos_;
    if (le32(c) != SIG_CENTRAL_HEADER) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    size_t n_len = le16(c + 28), e_len = le16(c + 30), k_len = le16(c + 32);
    size_t whole = CENTRAL_HEADER_LEN + n_len + e_len + k_len;
    if (!want(whole)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    // Taken again because the second want() may have moved the bytes.
    c = dir_buf_.get() + buf_pos_;
    m.version_made = le16(c + 4);
    m.flag = le16(c + 8);
    m.method = le16(c + 10);
    m.dos_date = (static_cast<uLong>(le16(c + 14)) << 16) | le16(c + 12);
    m.crc = le32(c + 16);
    uint32_t c32 = le32(c + 20), u32 = le32(c + 24), off32 = le32(c + 42);
    if (le16(c + 34) != 0 && le16(c + 34) != ZIP64_MARK16) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    m.external_fa = le32(c + 38);
    m.name.assign(reinterpret_cast<const char*>(c + CENTRAL_HEADER_LEN), n_len);
    m.extra.assign(c + CENTRAL_HEADER_LEN + n_len, c + CENTRAL_HEADER_LEN + n_len + e_len);
    m.usize = u32;
    m.csize = c32;
    m.local_offset = off32;
    if (u32 == ZIP64_MARK || c32 == ZIP64_MARK || off32 == ZIP64_MARK) {
        size_t blk_len = 0;
        const unsigned char* blk = find_extra(m.extra, EXTRA_ZIP64, blk_len);
        if (!blk) return KALTO_ZIP_ERR_BAD_ARCHIVE;
        size_t pos = 0;
        // The ZIP64 block holds values only for the fields marked in the fixed part, in a fixed
        // order. If size and offset are marked but the compressed size is not, the first 8 bytes
        // are the size and the next 8 the offset.
        auto take = [&](uint64_t& v) {
            if (pos + 8 > blk_len) return false;
            v = le64(blk + pos);
            pos += 8;
            return true;
        };
        if (u32 == ZIP64_MARK && !take(m.usize)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
        if (c32 == ZIP64_MARK && !take(m.csize)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
        if (off32 == ZIP64_MARK && !take(m.local_offset)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    }
    // cd_start_ - shift_ is the directory's offset as the archive states it, and no member may
    // begin beyond it. This also keeps the addition of shift_ from overflowing.
    if (m.local_offset > cd_start_ - shift_) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    m.local_offset += shift_;
    buf_pos_ += whole;
    return 1;
}

// The data's start must come from the local header, whose name and extra lengths may differ from
// the directory's. With a header at 1000, a name of 8 and an extra field of 28 bytes, the data
// starts at 1000 + 30 + 8 + 28 = 1066.
int Archive::data_start(const Member& m, uint64_t& pos) {
    unsigned char lh[LOCAL_HEADER_LEN];
    if (!pread_full(fd_.get(), lh, sizeof lh, m.local_offset) || le32(lh) != SIG_LOCAL_HEADER) {
        return KALTO_ZIP_ERR_BAD_ARCHIVE;
    }
    pos = m.local_offset + LOCAL_HEADER_LEN + le16(lh + 26) + le16(lh + 28);
    return 0;
}

// Gives the half-open range from the local header to the end of the compressed data, which must
// end before the directory begins. Such ranges can be compared to find members that overlap.
int Archive::extent(const Member& m, uint64_t& start, uint64_t& end) {
    uint64_t pos;
    if (data_start(m, pos)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    if (pos > cd_start_ || m.csize > cd_start_ - pos) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    start = m.local_offset;
    end = pos + m.csize;
    return 0;
}

// Copies the compressed bytes as they lie in the archive; buf must have room for m.csize of them.
// Nothing is inflated and no CRC is computed. Unlike read, it uses neither in_ nor out_.
int Archive::read_stored(const Member& m, unsigned char* buf) {
    uint64_t pos;
    if (data_start(m, pos)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    if (pos > file_size_ || m.csize > file_size_ - pos) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    if (m.csize && !pread_full(fd_.get(), buf, static_cast<size_t>(m.csize), pos)) {
        return KALTO_ZIP_ERR_BAD_ARCHIVE;
    }
    return 0;
}

// Hands the member's contents to sink piece by piece. Size and CRC are settled only at the end, so
// the receiver must treat what it got as provisional until 0 is returned. A sink that returns
// false stops the read with KALTO_ZIP_ERR_WRITE. Any method other than 0 is inflated, so
// readable(m) must hold beforehand.
int Archive::read(const Member& m, const ByteSink& sink) {
    uint64_t pos;
    if (data_start(m, pos)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    if (pos > file_size_ || m.csize > file_size_ - pos) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    uint64_t left = m.csize;
    uint64_t total = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    if (m.method == 0) {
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
        // Negative window bits select raw Deflate, since ZIP members carry no zlib header or
        // trailer.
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
            // Never more output than the declared size allows (plus one
            // byte, to see a member that lies about its size).
            uint64_t room = m.usize - total + 1;
            zs.next_out = out_.get();
            // With a declared size of 10 and nothing out yet, room is 11; an eleventh byte then
            // shows that the member holds more than it says.
            zs.avail_out = static_cast<uInt>(std::min<uint64_t>(room, IO_CHUNK));
            uInt asked = zs.avail_out;
            zr = inflate(&zs, Z_NO_FLUSH);
            if (zr != Z_OK && zr != Z_STREAM_END && zr != Z_BUF_ERROR) {
                result = KALTO_ZIP_ERR_BAD_ARCHIVE;
                break;
            }
            size_t have = asked - zs.avail_out;
            // Z_BUF_ERROR alone only means that inflate needs more input or room. With input left
            // and no output it could make no progress, and going round again would not end.
            if (zr == Z_BUF_ERROR && have == 0 && zs.avail_in != 0) {
                result = KALTO_ZIP_ERR_BAD_ARCHIVE;
                break;
            }
            if (have > m.usize - total) {
                result = KALTO_ZIP_ERR_BAD_ARCHIVE;  // more than it declares
                break;
            }
            crc = crc32(crc, out_.get(), static_cast<uInt>(have));
            if (have && !sink(out_.get(), have)) result = KALTO_ZIP_ERR_WRITE;
            total += have;
        }
        // The checks in the loop set result and break instead of returning, so that they pass
        // through this release of the inflate state.
        inflateEnd(&zs);
        if (result) return result;
    }
    // A stream that ends early passes the loop and is caught here by its total.
    if (total != m.usize || crc != m.crc) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    return 0;
}

}  // namespace zipimpl
