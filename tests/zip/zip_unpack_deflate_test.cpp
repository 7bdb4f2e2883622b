// Deflated members inflated whole or as a stream: which members take which
// way, that both read back byte for byte on either side of the bound, and
// that damaged data is refused the same way on both, leaving the target as
// it was.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "zip/kalto_zip.h"
#include "zip/zip_unpack.h"

namespace {

using zipimpl::WHOLE_MEMBER_MAX;

// Writes an archive of the members given as NAME:DATA:SIZE:METHOD:FAULT
//   DATA    text (hex digits, inflates about twice its compressed size),
//           random, zeros, or a (the letter repeated)
//   SIZE    a Python expression of MAX (the whole-member bound)
//   METHOD  deflated, fixed (deflated with the fixed codes) or stored
//   FAULT   ok, more (declares one byte fewer than it holds), fewer (one
//           more), crc (a wrong CRC), cut (the last byte of its data
//           dropped), huge (declares 50 MiB)
// Members marked ok are also written as files under SRC, to compare with.
const char* kMake = R"PY(
import os, random, struct, sys, zlib
out, src, MAX = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(7)
f = open(out, 'wb')
cen = []
for desc in sys.argv[4:]:
    name, kind, size, method, fault = desc.split(':')
    n = eval(size, {'MAX': MAX})
    if kind == 'text':
        data = rng.randbytes((n + 1) // 2).hex().encode()[:n]
    elif kind == 'random':
        data = rng.randbytes(n)
    elif kind == 'zeros':
        data = bytes(n)
    else:
        data = b'a' * n
    if method == 'stored':
        m, comp = 0, data
    else:
        strategy = zlib.Z_FIXED if method == 'fixed' else zlib.Z_DEFAULT_STRATEGY
        c = zlib.compressobj(1 if n > 1 << 20 else 9, zlib.DEFLATED, -15, 8, strategy)
        m, comp = 8, c.compress(data) + c.flush()
    usz, crc = len(data), zlib.crc32(data)
    if fault == 'more':
        usz -= 1
    elif fault == 'fewer':
        usz += 1
    elif fault == 'crc':
        crc ^= 1
    elif fault == 'cut':
        comp = comp[:-1]
    elif fault == 'huge':
        usz = 50 << 20
    else:
        p = os.path.join(src, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, 'wb').write(data)
    bname = name.encode()
    off = f.tell()
    f.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, m, 0, 0x21, crc, len(comp), usz,
                        len(bname), 0) + bname + comp)
    cen.append(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x314, 20, 0, m, 0, 0x21, crc,
                           len(comp), usz, len(bname), 0, 0, 0, 0, 0o100644 << 16, off) + bname)
cd_off = f.tell()
cd = b''.join(cen)
f.write(cd)
f.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(cen), len(cen), len(cd), cd_off, 0))
)PY";

constexpr char kDamaged[] =
    "its data is damaged (it does not inflate, or its size or CRC is wrong)";

class UnpackDeflate : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(scratch.made()); }
    void TearDown() override { ASSERT_TRUE(scratch.remove()); }

    std::string path(const std::string& rel) const { return scratch / rel; }
    static int run(const std::string& cmd) { return system(cmd.c_str()); }

    // Makes archive `zip` of the members `members` (see kMake); the sound ones
    // also go under `src`.
    int make(const std::string& zip, const std::string& src, const std::string& members) {
        std::string script = path("make.py");
        test_util::write_file(script, kMake);
        return run("python3 '" + script + "' '" + zip + "' '" + src + "' " +
                   std::to_string(WHOLE_MEMBER_MAX) + " " + members);
    }

    // Every entry below `dir`, with its size, one per line, sorted.
    static std::string listing(const std::string& dir) {
        std::string out;
        FILE* p = popen(("cd '" + dir + "' && find . -printf '%p %s\\n' | sort").c_str(), "r");
        if (!p) return out;
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
        return out;
    }

    test_util::ScratchDir scratch{"kalto_unpack_deflate_test"};
};

TEST(InflatedWhole, DeclaredSizesDecideTheWay) {
    const uint64_t max = WHOLE_MEMBER_MAX;
    struct Case {
        unsigned method;
        uint64_t csize, usize;
        bool whole;
    } cases[] = {
        {8, 100, 1000, true},
        {8, 0, 0, true},
        {8, max, max, true},
        {8, max + 1, max, false},  // incompressible data grows past the bound
        {8, max, max + 1, false},
        {8, 1000, 1000 * 1032, true},
        {8, 1000, 1000 * 1032 + 1, false},  // more than any stream of that size inflates to
        {8, 2, max, false},
        {8, UINT64_MAX, UINT64_MAX, false},
        {0, 100, 100, false},  // stored members are copied as they are
        {12, 100, 100, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zipimpl::inflated_whole(c.method, c.csize, c.usize), c.whole)
            << c.method << " " << c.csize << " " << c.usize;
    }
}

TEST_F(UnpackDeflate, MembersOnBothSidesOfTheBoundReadBack) {
    // Small after big and big after small, so that kept buffers hold
    // another member's bytes when the next one is inflated into them.
    ASSERT_EQ(make(path("a.zip"), path("src"),
                   "small.txt:text:1000:deflated:ok empty:text:0:deflated:ok "
                   "at_bound:text:MAX:deflated:ok d/after.txt:text:5000:deflated:ok "
                   "over_bound:text:MAX+1:deflated:ok noise.bin:random:300000:deflated:ok "
                   "stored.txt:text:70000:stored:ok one.txt:a:1:fixed:ok"),
              0);
    UnpackLimits lim;
    lim.max_bytes = 1000 + 2 * WHOLE_MEMBER_MAX + 1 + 5000 + 300000 + 70000 + 1;
    ZipReport report;
    ASSERT_EQ(kalto_unzip(path("a.zip"), path("out"), lim, report), 0)
        << report.culprit << ": " << report.reason;
    EXPECT_EQ(report.declared_bytes, lim.max_bytes);
    EXPECT_EQ(run("diff -r '" + path("src") + "' '" + path("out") + "'"), 0);
}

TEST_F(UnpackDeflate, DamagedMembersAreRefusedAndUndone) {
    struct Case {
        const char* member;  // the damaged member's description, named "bad"
        const char* what;
    } cases[] = {
        {"bad:text:5000:deflated:more", "whole, inflates to more than declared"},
        {"bad:text:5000:deflated:fewer", "whole, inflates to fewer than declared"},
        {"bad:text:5000:deflated:crc", "whole, wrong CRC"},
        {"bad:text:5000:deflated:cut", "whole, stream cut short"},
        // The end of this stream is all zero bits: cut off, it only ends
        // when read past its data.
        {"bad:a:1:fixed:cut", "whole, end of stream missing"},
        {"bad:text:100:deflated:huge", "declares more than its stream can make"},
        {"bad:zeros:MAX+2:deflated:more", "streamed, inflates to more than declared"},
        {"bad:zeros:MAX+1:deflated:fewer", "streamed, inflates to fewer than declared"},
        {"bad:text:5000:stored:crc", "stored, wrong CRC"},
    };
    // The good member before the bad one replaces a file that must come
    // back.
    ASSERT_EQ(run("mkdir '" + path("t") + "'"), 0);
    test_util::write_file(path("t/first.txt"), "old");
    test_util::write_file(path("t/keep.txt"), "kept");
    const std::string before = listing(path("t"));
    for (const Case& c : cases) {
        ASSERT_EQ(make(path("h.zip"), path("src"),
                       "first.txt:text:3000:deflated:ok " + std::string(c.member)),
                  0)
            << c.what;
        ZipReport report;
        EXPECT_EQ(kalto_unzip(path("h.zip"), path("t"), UnpackLimits(), report),
                  KALTO_ZIP_ERR_BAD_ARCHIVE)
            << c.what;
        EXPECT_EQ(report.culprit, "bad") << c.what;
        EXPECT_EQ(report.reason, kDamaged) << c.what;
        EXPECT_EQ(listing(path("t")), before) << c.what;
        EXPECT_EQ(test_util::read_file(path("t/first.txt")), "old") << c.what;
    }
}

}  // namespace
