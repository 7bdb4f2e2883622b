// A maker of hostile archives for the unpacking tests, as a Python script:
//   python3 -c "$SCRIPT" out.zip KIND [N]
// Every archive begins with the harmless member "first.txt"; KIND adds:
//   bomb      "zeros": 4 GiB of zeros declared (ZIP64), about 4 MB deflated
//   liar      "liar": declares 1,000 bytes, inflates to 16 MiB of zeros
//   shared    "copy0".."copy999": one local member of 1 MiB of zeros, 1,000
//             central entries pointing at it
//   overlap   "a" (stored) whose data holds the whole member "b"
//   reserved  "stderr.txt", "wrapper_checkpoint.txt" ("1 0.0"),
//             "job.xml/x", "./initial_file_list" and the harmless "ok.txt"
//   empty     N empty stored members "e0000000".. (ZIP64 end records from
//             65,535 members on)
//   badcrc    "x.txt" ("new"), "d/new.txt", then "bad.txt" whose CRC is
//             wrong
// The deflate streams of zeros are one flushed block repeated, so that no
// gigabytes are compressed or stored.
#pragma once

namespace hostile_zip {

inline const char* kScript = R"PY(
import struct, sys, zlib
out, kind = sys.argv[1], sys.argv[2]
n = int(sys.argv[3]) if len(sys.argv) > 3 else 0
f = open(out, 'wb')
cen = []

def local(name, method, crc, csz, usz, extra=b''):
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 45 if extra else 20, 0, method, 0, 0x21,
                       crc, csz, usz, len(name), len(extra)) + name + extra

def central(name, method, crc, csz, usz, off, extra=b''):
    v = 45 if extra else 20
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x300 | v, v, 0, method, 0, 0x21, crc,
                       csz, usz, len(name), len(extra), 0, 0, 0, 0o100644 << 16, off) + name + extra

def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()

def add(name, data=b'', method=8, usize=None, crc=None, comp=None):
    off = f.tell()
    if comp is None:
        comp = deflate(data) if method == 8 else data
    usz = len(data) if usize is None else usize
    crc = zlib.crc32(data) if crc is None else crc
    if usz >= 0xffffffff:
        ext = struct.pack('<HHQQ', 1, 16, usz, len(comp))
        f.write(local(name, method, crc, 0xffffffff, 0xffffffff, ext) + comp)
        cen.append(central(name, method, crc, 0xffffffff, 0xffffffff, off, ext))
    else:
        f.write(local(name, method, crc, len(comp), usz) + comp)
        cen.append(central(name, method, crc, len(comp), usz, off))
    return off, comp, usz, crc

def zeros(total):
    chunk = 1 << 20
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = c.compress(b'\0' * chunk) + c.flush(zlib.Z_FULL_FLUSH)
    rep = c.compress(b'\0' * chunk) + c.flush(zlib.Z_FULL_FLUSH)
    assert rep == c.compress(b'\0' * chunk) + c.flush(zlib.Z_FULL_FLUSH)
    return first + rep * (total // chunk - 1) + c.flush()

add(b'first.txt', b'harmless\n')
if kind == 'bomb':
    add(b'zeros', usize=4 << 30, crc=0, comp=zeros(4 << 30))
elif kind == 'liar':
    add(b'liar', usize=1000, crc=0, comp=zeros(16 << 20))
elif kind == 'shared':
    off, comp, usz, crc = add(b'copy0', b'\0' * (1 << 20))
    for i in range(1, 1000):
        cen.append(central(b'copy%d' % i, 8, crc, len(comp), usz, off))
elif kind == 'overlap':
    db = b'B' * 100
    inner = local(b'b', 0, zlib.crc32(db), len(db), len(db)) + db
    off = f.tell()
    f.write(local(b'a', 0, zlib.crc32(inner), len(inner), len(inner)) + inner)
    cen.append(central(b'a', 0, zlib.crc32(inner), len(inner), len(inner), off))
    cen.append(central(b'b', 0, zlib.crc32(db), len(db), len(db), off + 31))
elif kind == 'reserved':
    add(b'stderr.txt', b'a log of the archive\n')
    add(b'wrapper_checkpoint.txt', b'1 0.0\n')
    add(b'job.xml/x', b'x')
    add(b'./initial_file_list', b'first.txt\n')
    add(b'ok.txt', b'fine\n')
elif kind == 'empty':
    for i in range(n):
        add(b'e%07d' % i, method=0)
elif kind == 'badcrc':
    add(b'x.txt', b'new')
    add(b'd/new.txt', b'new')
    add(b'bad.txt', b'some data ' * 100, crc=1)
else:
    sys.exit('unknown kind ' + kind)
cd_off = f.tell()
cd = b''.join(cen)
f.write(cd)
count = len(cen)
if count >= 0xffff:
    z64 = f.tell()
    f.write(struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count, len(cd), cd_off))
    f.write(struct.pack('<IIQI', 0x07064b50, 0, z64, 1))
    count = 0xffff
f.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(cd), cd_off, 0))
)PY";

}  // namespace hostile_zip
