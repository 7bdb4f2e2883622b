// The ZIP record format as packing and unpacking need it: little-endian
// fields, record signatures, MS-DOS dates, extra fields, and the owners of
// minizip's archive handles, with a reader that describes each member as
// its directory entry says (ZIP64 blocks applied) and delivers its data.
//
// Internal to the archive interface: not installed, not for other callers.
// Nothing here prints anything or keeps state between calls.
#ifndef KALTO_ZIP_ZIP_FORMAT_H
#define KALTO_ZIP_ZIP_FORMAT_H

#include <minizip/unzip.h>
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

// An archive being written by minizip; closed (central directory written)
// at the latest by the destructor.
class ZipWriter {
  public:
    explicit ZipWriter(const char* path);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    // Null when the archive could not be created.
    zipFile get() const { return zf_; }
    // Writes the central directory; false when that fails.
    bool close();

  private:
    zipFile zf_;
};

// One member as the central directory describes it.
struct Member {
    unz_file_info64 fi{};
    std::string name;
    std::vector<unsigned char> extra;  // the central extra field
    uint64_t usize = 0;                // true sizes, ZIP64 block applied
    uint64_t csize = 0;
    // The member's sizes or offset exist only in its ZIP64 block. minizip
    // does not read that block, so such a member is read from the local
    // header on by Archive itself.
    bool zip64_layout = false;
    uint64_t local_offset = 0;
};

// True when this interface can read the member: not encrypted, stored or
// deflated.
bool readable(const Member& m);

// An archive open for reading, through minizip for its directory and
// through a descriptor of its own for members of the ZIP64 layout.
class Archive {
  public:
    explicit Archive(const char* path);
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // False when the file is no archive minizip can open (or memory ran
    // out); nothing else may be called then.
    bool ok() const { return uf_ && fd_.get() >= 0 && in_ && out_; }
    // minizip's handle, for walking the directory.
    unzFile uf() const { return uf_; }

    // Describes the current member. KALTO_ZIP_ERR_BAD_ARCHIVE when its
    // entry is damaged.
    int describe(Member& m);

    // Passes the data of the current member m to `sink` and checks its size
    // and CRC. 0, KALTO_ZIP_ERR_BAD_ARCHIVE, KALTO_ZIP_ERR_RESOURCES, or
    // KALTO_ZIP_ERR_WRITE when the sink refused a piece.
    int read(const Member& m, const ByteSink& sink);

  private:
    unzFile uf_;
    FdGuard fd_;
    std::unique_ptr<unsigned char[]> in_;
    std::unique_ptr<unsigned char[]> out_;

    int read_zip64(const Member& m, const ByteSink& sink);
};

}  // namespace zipimpl

#endif  // KALTO_ZIP_ZIP_FORMAT_H
