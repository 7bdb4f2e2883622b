// The ZIP record format as packing and unpacking need it: little-endian
// fields, record signatures, MS-DOS dates, extra fields, the owner of
// minizip's handle of an archive being written, and a reader that walks an
// archive's directory and delivers its members' data.
//
// Internal to the archive interface: not installed, not for other callers.
// Nothing here prints anything or keeps state between calls.
#ifndef KALTO_ZIP_ZIP_FORMAT_H
#define KALTO_ZIP_ZIP_FORMAT_H

#include <minizip/zip.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/file_guard.h"

namespace zipimpl {

// Size of every read and write buffer of packing and unpacking.
constexpr size_t IO_CHUNK = 256 * 1024;

// "Version made by": the host byte 3 says that the upper half of the
// external attributes holds a Unix mode.
constexpr unsigned HOST_UNIX = 3;
// "Version needed to extract" of a plain member and of one with ZIP64
// fields (2.0 and 4.5).
constexpr unsigned VERSION_PLAIN = 20;
constexpr unsigned VERSION_ZIP64 = 45;
// General purpose flag bit 0: the member is encrypted.
constexpr unsigned FLAG_ENCRYPTED = 0x1;
// General purpose flag bit 11: the name is UTF-8.
constexpr unsigned FLAG_UTF8 = 0x800;
// Extra field of the extended timestamp: modification time in Unix seconds.
constexpr unsigned EXTRA_TIMESTAMP = 0x5455;
// Extra field of the ZIP64 sizes and offset.
constexpr unsigned EXTRA_ZIP64 = 0x0001;
// Size of an extended-timestamp block holding the modification time only.
constexpr size_t TIMESTAMP_BLOCK_LEN = 9;

// The largest size or offset the plain (not ZIP64) format can hold.
constexpr unsigned long long PLAIN_LIMIT = 0xFFFFFFFFULL;

// Record signatures.
constexpr uint32_t SIG_LOCAL_HEADER = 0x04034b50;
constexpr uint32_t SIG_CENTRAL_HEADER = 0x02014b50;
constexpr uint32_t SIG_END = 0x06054b50;
constexpr uint32_t SIG_ZIP64_END = 0x06064b50;
constexpr uint32_t SIG_ZIP64_LOCATOR = 0x07064b50;

// Fixed sizes of the records (without their variable parts).
constexpr size_t LOCAL_HEADER_LEN = 30;
constexpr size_t CENTRAL_HEADER_LEN = 46;
constexpr size_t END_LEN = 22;
constexpr size_t ZIP64_LOCATOR_LEN = 20;
constexpr size_t ZIP64_END_LEN = 56;

// A 32-bit size or offset field of this value means "see the ZIP64 block".
constexpr uint32_t ZIP64_MARK = 0xFFFFFFFF;
constexpr uint16_t ZIP64_MARK16 = 0xFFFF;

// Little-endian fields of the archive format.
uint16_t le16(const unsigned char* p);
uint32_t le32(const unsigned char* p);
uint64_t le64(const unsigned char* p);

// Reads up to n bytes; fewer only at end of file. -1 on error.
ssize_t read_full(int fd, unsigned char* p, size_t n);
// Reads exactly n bytes at offset off; false on error or end of file.
bool pread_full(int fd, void* buf, size_t n, uint64_t off);
// Writes all n bytes at offset off; false on error.
bool pwrite_full(int fd, const void* buf, size_t n, uint64_t off);

// MS-DOS date and time of a Unix time, in local time, to the two seconds the
// format holds; clamped to the years 1980..2107 the field can express.
uLong dos_date(time_t t);
// The Unix time of an MS-DOS date and time, read as local time.
time_t from_dos_date(uLong d);

// The modification time of an extended-timestamp block in a (central)
// extra field, if there is one.
bool extra_mtime(const unsigned char* p, size_t n, time_t& out);
// Writes into `out` an extended-timestamp block holding `t`; returns its
// length, or 0 when `t` does not fit the block's 32 signed bits.
size_t timestamp_block(time_t t, unsigned char (&out)[TIMESTAMP_BLOCK_LEN]);
// The block of the given tag in an extra field, or null; `len` gets its
// length.
const unsigned char* find_extra(const std::vector<unsigned char>& ex, unsigned tag, size_t& len);

// True when `s` is well-formed UTF-8 (shortest forms, no surrogates);
// `non_ascii` tells whether any byte is above 0x7f.
bool valid_utf8(const std::string& s, bool& non_ascii);

// "<what>: <the system's text for errno err>", the cause of a failure as
// a report gives it.
std::string because(const char* what, int err);

// Takes each piece of a member's data; false stops the reading.
using ByteSink = std::function<bool(const unsigned char*, size_t)>;

// An archive being written by minizip into an open descriptor (the writer
// works on a duplicate of it, through a buffered stream); closed (central
// directory written) at the latest by the destructor.
class ZipWriter {
  public:
    explicit ZipWriter(int fd);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    // Null when the archive could not be opened for writing.
    zipFile get() const { return zf_; }
    // Writes the central directory and flushes; false when that fails.
    bool close();
    // The errno of the first write that failed, 0 when none did (or the
    // system gave no cause).
    int error() const { return err_; }
    // For the stream functions handed to minizip.
    void note_error(int err) {
        if (!err_) err_ = err;
    }

  private:
    zlib_filefunc64_def funcs_{};
    zipFile zf_ = nullptr;
    int err_ = 0;
};

// One member as the central directory describes it, ZIP64 block applied.
struct Member {
    unsigned version_made = 0;  // "version made by": host in the upper byte
    unsigned flag = 0;
    unsigned method = 0;
    uLong dos_date = 0;
    uLong crc = 0;
    uLong external_fa = 0;
    std::string name;
    std::vector<unsigned char> extra;  // the central extra field
    uint64_t usize = 0;
    uint64_t csize = 0;
    uint64_t local_offset = 0;  // where its local header is in the file
};

// True when this interface can read the member: not encrypted, stored or
// deflated.
bool readable(const Member& m);

// An archive open for reading. Its directory is walked entry by entry from
// the file, so that memory stays the same whatever the number of members;
// member data is read from each local header on, for plain and ZIP64
// members alike.
class Archive {
  public:
    explicit Archive(const char* path);
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // False when the file can't be opened (errno tells) or memory ran out.
    bool ok() const { return fd_.get() >= 0 && in_ && out_ && dir_buf_; }

    // Finds the end records and the directory. 0, or
    // KALTO_ZIP_ERR_BAD_ARCHIVE when the file is no archive or its end
    // records are damaged.
    int open_directory();

    // Number of members the end records declare; when they say only "65,535
    // or more" (a plain end record that is full, without ZIP64 records) the
    // directory's extent decides, and this gives the declared lower bound.
    uint64_t declared_entries() const { return entries_; }
    // Offset in the file where the directory starts (leading data such as
    // a self-extractor's accounted for); member data must end before it.
    uint64_t directory_start() const { return cd_start_; }
    uint64_t file_size() const { return file_size_; }

    // Starts a walk of the directory at its first entry.
    void rewind();
    // Reads the next entry of the walk into m. 1 with an entry, 0 at the
    // end of the directory, or KALTO_ZIP_ERR_BAD_ARCHIVE when an entry is
    // damaged or the directory does not end where the end records say.
    int next(Member& m);

    // The directory offset of the entry the walk reads next.
    uint64_t position() const { return buf_off_ + buf_pos_; }
    // Reads the entry at directory offset `where` (a position() of an
    // earlier walk); 1, or KALTO_ZIP_ERR_BAD_ARCHIVE. Ends any walk: the
    // next one starts with rewind().
    int entry_at(uint64_t where, Member& m);

    // The extent of member m's local header and data in the file, [start,
    // end). KALTO_ZIP_ERR_BAD_ARCHIVE when its local header is missing or
    // its data would reach into the directory.
    int extent(const Member& m, uint64_t& start, uint64_t& end);

    // Passes the data of member m to `sink` and checks its size and CRC; no
    // more than its declared size is ever passed. 0,
    // KALTO_ZIP_ERR_BAD_ARCHIVE, KALTO_ZIP_ERR_RESOURCES, or
    // KALTO_ZIP_ERR_WRITE when the sink refused a piece.
    int read(const Member& m, const ByteSink& sink);

    // Copies member m's data as stored (compressed or not), all m.csize
    // bytes of it, into `buf`. Nothing is checked but that the data is
    // there: 0, or KALTO_ZIP_ERR_BAD_ARCHIVE when its local header is
    // missing or the file ends first.
    // REQUIRES: `buf` holds m.csize bytes.
    int read_stored(const Member& m, unsigned char* buf);

  private:
    FdGuard fd_;
    std::unique_ptr<unsigned char[]> in_;
    std::unique_ptr<unsigned char[]> out_;
    std::unique_ptr<unsigned char[]> dir_buf_;
    uint64_t file_size_ = 0;
    uint64_t shift_ = 0;     // bytes before the archive proper
    uint64_t cd_start_ = 0;  // file offset of the directory
    uint64_t cd_end_ = 0;    // file offset just past it
    uint64_t entries_ = 0;
    bool count_known_ = true;
    // The walk: file offset of the buffer's first byte, bytes held, read
    // position in it, entries read.
    uint64_t buf_off_ = 0;
    size_t buf_len_ = 0;
    size_t buf_pos_ = 0;
    uint64_t walked_ = 0;

    // Makes at least n bytes of the directory from the walk's position
    // available in dir_buf_; false when the directory ends first.
    bool want(size_t n);
    // Reads the entry at the walk's position and moves past it.
    int parse_entry(Member& m);
    // Where member m's data begins, from its local header.
    int data_start(const Member& m, uint64_t& pos);
};

}  // namespace zipimpl

#endif  // KALTO_ZIP_ZIP_FORMAT_H
